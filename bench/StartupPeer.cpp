// The start-up peer of the wizard: a bare program that makes the system calls the wizard's
// start-up is prescribed to make, in the wizard's order, and nothing of the wizard's own
// code (as the co-installer's bare chain is to the co-installer):
//   the process snapshot walk for a second copy; the log folders under the temporary
//   folder and a logging thread that opens the log file; CoInitialize; the two strings and
//   the window class; InitCommonControls; the modeless dialog from the wizard's template
//   (with its manifest, icon and pictures, linked from the same resource script), whose
//   WM_INITDIALOG brings it to the front, activates and focuses it, loads the pictures and
//   names the controls with their texts; ShowWindow; the accelerator table; the message
//   loop, which paints the pictures and draws the texts.
// Its traced copy marks the same steps as the wizard's traced copy.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <tlhelp32.h>

#include "UniqueAny.h"
#include "resources/Resource.h"

#ifndef STARTUP_STEP
#define STARTUP_STEP(name) ((void)0)
#endif

namespace {

constexpr wchar_t Title[] = L"Tavuron bench start-up peer";
constexpr wchar_t ImageName[] = L"bench_startup_peer.exe";
// The peer's texts, one for each control the wizard names and draws, about as long as its own.
struct ControlText {
    int id;
    const wchar_t* text;
};
constexpr ControlText Texts[] = {
    {IDC_TITLE, L"Orv TavuronAI"},
    {IDC_DESCRIPTION, L"Congratulations! Your new device is ready. The companion application adds the settings "
                      L"and updates for your device. Download and install it now."},
    {IDC_LINK, L"https://orv.audio/tavuron"},
    {IDC_DOWNLOAD, L"Download and install"},
    {IDC_PROGRESS, L"Download and install"},
    {IDC_EXIT, L"Exit"},
};

struct DeleteObjectFn {
    void operator()(HGDIOBJ object) const noexcept { ::DeleteObject(object); }
};
using unique_gdi = tavuron::unique_any<HGDIOBJ, DeleteObjectFn>;

unique_gdi g_logo;
unique_gdi g_close;

// Counts processes under the peer's image name; a second copy ends the program.
bool AnotherCopyIsRunning() {
    tavuron::unique_snapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok && count <= 1;
         ok = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.szExeFile[0] != L'\0' && ::lstrcmpW(entry.szExeFile, ImageName) == 0) ++count;
    }
    return count > 1;
}

// The logging thread: opens the file for appending and holds it until told to stop.
struct LogThread {
    wchar_t path[MAX_PATH + 64] = {};
    tavuron::unique_handle stop;
    tavuron::unique_handle thread;

    static DWORD WINAPI Run(void* self) {
        LogThread& log = *static_cast<LogThread*>(self);
        tavuron::unique_hfile file(::CreateFileW(log.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ::WaitForSingleObject(log.stop.get(), INFINITE);
        return file ? 0 : 1;
    }

    // The folders <temp>\TavuronBenchPeer\Logs, then the thread; without them, no thread.
    void Start() {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        if (length == 0 || length > MAX_PATH) return;
        if (::GetLongPathNameW(temp, path, MAX_PATH) == 0) return;
        ::lstrcatW(path, L"TavuronBenchPeer");
        if (!::CreateDirectoryW(path, nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return;
        ::lstrcatW(path, L"\\Logs");
        if (!::CreateDirectoryW(path, nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return;
        ::lstrcatW(path, L"\\startup-peer.log");
        stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (stop) thread.reset(::CreateThread(nullptr, 0, &Run, this, 0, nullptr));
    }
    void Stop() {
        if (!thread) return;
        ::SetEvent(stop.get());
        ::WaitForSingleObject(thread.get(), INFINITE);
    }
};

LRESULT CALLBACK ClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void DrawPicture(HDC dc, HGDIOBJ picture, int x, int y) {
    if (!picture) return;
    HDC memory = ::CreateCompatibleDC(dc);
    if (!memory) return;
    HGDIOBJ previous = ::SelectObject(memory, picture);
    BITMAP info{};
    if (::GetObjectW(picture, sizeof(info), &info)) ::BitBlt(dc, x, y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
}

void Paint(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = ::BeginPaint(window, &paint);
    if (dc) {
        RECT client{};
        ::GetClientRect(window, &client);
        unique_gdi brush(::CreateSolidBrush(0x1B1313));
        ::FillRect(dc, &client, static_cast<HBRUSH>(brush.get()));
        DrawPicture(dc, g_logo.get(), 96, 105);
        DrawPicture(dc, g_close.get(), 358, 20);
    }
    ::EndPaint(window, &paint);
}

void DrawControlText(const DRAWITEMSTRUCT& item) {
    const wchar_t* text = nullptr;
    for (const ControlText& control : Texts)
        if (control.id == static_cast<int>(item.CtlID)) text = control.text;
    if (!text) return;
    unique_gdi font(::CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, 0, OUT_DEFAULT_PRECIS,
                                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI"));
    HGDIOBJ previous = ::SelectObject(item.hDC, font.get());
    ::SetBkColor(item.hDC, 0x1B1313);
    ::SetTextColor(item.hDC, 0xFFFFFF);
    RECT rect = item.rcItem;
    ::DrawTextW(item.hDC, text, -1, &rect, DT_CENTER | DT_WORDBREAK);
    ::SelectObject(item.hDC, previous);
}

void InitDialog(HWND window) {
    ::SetWindowTextW(window, Title);
    // To the front, active and focused.
    constexpr UINT flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOREDRAW | SWP_NOACTIVATE;
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, flags);
    ::SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, flags);
    ::SetActiveWindow(window);
    ::SetFocus(window);
    // Pictures.
    HINSTANCE self = ::GetModuleHandleW(nullptr);
    g_logo.reset(::LoadBitmapW(self, MAKEINTRESOURCEW(IDB_LOGO)));
    g_close.reset(::LoadBitmapW(self, MAKEINTRESOURCEW(IDB_CLOSE)));
    ::ShowWindow(::GetDlgItem(window, IDC_PROGRESS), SW_HIDE);
    // Texts.
    for (const ControlText& control : Texts) ::SetWindowTextW(::GetDlgItem(window, control.id), control.text);
    // Focus cues hidden until the keyboard is used; the button gets the focus once shown.
    BOOL cuesAlways = FALSE;
    if (!::SystemParametersInfoW(SPI_GETKEYBOARDCUES, 0, &cuesAlways, 0) || !cuesAlways)
        ::SendMessageW(window, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
    ::PostMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(::GetDlgItem(window, IDC_DOWNLOAD)), TRUE);
}

INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: InitDialog(window); return TRUE;
    case WM_PAINT: Paint(window); return TRUE;
    case WM_DRAWITEM:
        if (lParam) DrawControlText(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) ::DestroyWindow(window);
        return TRUE;
    case WM_DESTROY: ::PostQuitMessage(0); return TRUE;
    default: return FALSE;
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    STARTUP_STEP("entry");
    if (AnotherCopyIsRunning()) return 0;
    STARTUP_STEP("single_instance");

    LogThread log;
    log.Start();
    STARTUP_STEP("logging");

    ::CoInitialize(nullptr);
    STARTUP_STEP("com");
    wchar_t className[100] = {};
    wchar_t appTitle[100] = {};
    ::LoadStringW(instance, IDS_WINDOW_CLASS, className, 100);
    ::LoadStringW(instance, IDS_APP_TITLE, appTitle, 100);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = ClassProc;
    wc.hInstance = instance;
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    wc.hIconSm = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = className;
    ::RegisterClassExW(&wc);
    STARTUP_STEP("window_class");
    ::InitCommonControls();
    STARTUP_STEP("common_controls");

    HWND window = ::CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_WIZARD), nullptr, &DialogProc, 0);
    STARTUP_STEP("dialog");
    int exitCode = 0;
    if (window) {
        ::ShowWindow(window, SW_SHOW);
        STARTUP_STEP("shown");
        HACCEL accelerators = ::LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDS_WINDOW_CLASS));
        MSG message{};
        BOOL got;
        while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
            if (::TranslateAcceleratorW(message.hwnd, accelerators, &message)) continue;
            if (::IsDialogMessageW(window, &message)) continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        exitCode = got == -1 ? 0 : static_cast<int>(message.wParam);
    }
    log.Stop();
    ::CoUninitialize();
    return exitCode;
}
