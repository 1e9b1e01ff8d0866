// Watches the wizard on the display the way a person would: waits for its window,
// optionally presses the download button, follows the progress bar, notices the
// installer process and reports how the wizard ended. Screenshots are BMP files.
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Both ids must match the controls of the watched window, which belongs to another process.
constexpr int kDownloadButtonId = 1004;
constexpr int kProgressBarId = 1005;

struct Options {
    std::wstring title = L"Orv TavuronAI";
    std::wstring shotDir;
    std::wstring installerName;
    bool press = false;
    DWORD timeoutMs = 120000;
};

// Fits calls that return null on failure, as OpenProcess does; INVALID_HANDLE_VALUE would count as
// a live handle here.
struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h) ::CloseHandle(h);
    }
};

// Copies what the screen shows, so anything covering the window is in the picture too. An empty
// rectangle or a file that cannot be opened gives false.
bool SaveScreenRect(const RECT& r, const std::wstring& path) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bmp = ::CreateCompatibleBitmap(screen, w, h);
    // Keeps the bitmap that mem started with. It is selected back before GetDIBits, which requires
    // that bmp is not selected into a device context.
    HGDIOBJ old = ::SelectObject(mem, bmp);
    ::BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    ::SelectObject(mem, old);

    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof(bih);
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    // BMP rows are padded to a multiple of 4 bytes: w = 5 needs 15 bytes, and (15 + 3) & ~3 gives
    // 16.
    const DWORD stride = ((w * 3) + 3) & ~3u;
    std::vector<BYTE> pixels(static_cast<size_t>(stride) * h);
    ::GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bih), DIB_RGB_COLORS);
    ::DeleteObject(bmp);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);

    BITMAPFILEHEADER bfh{};
    bfh.bfType = 0x4D42;
    // Pixels of 24 bits need no colour table, so they start right after the two headers, at 14 +
    // 40 = 54.
    bfh.bfOffBits = sizeof(bfh) + sizeof(bih);
    bfh.bfSize = bfh.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    std::fwrite(&bfh, sizeof(bfh), 1, f);
    std::fwrite(&bih, sizeof(bih), 1, f);
    std::fwrite(pixels.data(), 1, pixels.size(), f);
    std::fclose(f);
    return true;
}

// Does nothing without --shots. The folder must already exist, since opening the file does not
// create it.
void Shot(const Options& o, HWND wnd, const wchar_t* name) {
    if (o.shotDir.empty()) return;
    RECT r{};
    ::GetWindowRect(wnd, &r);
    const std::wstring path = o.shotDir + L"\\" + name + L".bmp";
    if (SaveScreenRect(r, path)) std::printf("observer: screenshot %ls\n", path.c_str());
}

// Matches the file name without its path, ignoring case. A process that starts and ends between
// two calls is not seen.
bool ProcessRunning(const std::wstring& image) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    bool found = false;
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok && !found; ok = ::Process32NextW(snap, &pe))
        found = _wcsicmp(pe.szExeFile, image.c_str()) == 0;
    ::CloseHandle(snap);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--press") o.press = true;
        else if (a == L"--shots" && i + 1 < argc) o.shotDir = argv[++i];
        else if (a == L"--installer" && i + 1 < argc) o.installerName = argv[++i];
        else if (a == L"--timeout" && i + 1 < argc) o.timeoutMs = static_cast<DWORD>(_wtoi(argv[++i])) * 1000;
        else if (a == L"--title" && i + 1 < argc) o.title = argv[++i];
    }
    // One deadline covers both the wait for the window and the wizard's whole run.
    const ULONGLONG deadline = ::GetTickCount64() + o.timeoutMs;

    HWND wnd = nullptr;
    while (!(wnd = ::FindWindowW(nullptr, o.title.c_str())) || !::IsWindowVisible(wnd)) {
        if (::GetTickCount64() > deadline) {
            std::printf("observer: no window titled \"%ls\" appeared\n", o.title.c_str());
            return 1;
        }
        ::Sleep(50);
    }
    DWORD pid = 0;
    ::GetWindowThreadProcessId(wnd, &pid);
    OwnedHandle process;
    // Opened while the wizard is running, so that its exit code can still be read after it ends.
    // SYNCHRONIZE is for the wait, the query right for the exit code.
    process.h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    RECT r{};
    ::GetWindowRect(wnd, &r);
    std::printf("observer: window shown: \"%ls\", process %lu, %ldx%ld at (%ld,%ld)\n", o.title.c_str(), pid,
                r.right - r.left, r.bottom - r.top, r.left, r.top);
    std::fflush(stdout);
    ::Sleep(500);  // let the first paint finish
    Shot(o, wnd, L"road-1-window");

    if (!o.press) {
        std::printf("observer: leaving the wizard to the person at the screen\n");
    } else {
        // The click is posted, not sent, so the observer goes on polling even while the wizard is
        // busy handling it.
        HWND button = ::GetDlgItem(wnd, kDownloadButtonId);
        ::PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(kDownloadButtonId, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        std::printf("observer: pressed the download button\n");
    }
    std::fflush(stdout);

    int lastPos = -1;
    bool midShot = false, installerSeen = false;
    HWND progress = ::GetDlgItem(wnd, kProgressBarId);
    for (;;) {
        // The end is tested before the deadline, so a finished wizard is reported by its exit code
        // even when time has run out. Without a process handle, the window's disappearance marks
        // the end.
        if (process.h && ::WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) break;
        if (!process.h && !::IsWindow(wnd)) break;
        if (::GetTickCount64() > deadline) {
            std::printf("observer: the wizard did not end in time\n");
            return 1;
        }
        if (::IsWindow(progress) && ::IsWindowVisible(progress)) {
            DWORD_PTR value = 0;
            // The timeout keeps a hung wizard from blocking this loop. If the query fails, the
            // last position is kept and nothing is printed.
            const int pos = ::SendMessageTimeoutW(progress, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 200, &value)
                                ? static_cast<int>(value)
                                : lastPos;
            // Prints the first reading, a move into another ten and each change that lands on 97
            // or more: 41 to 47 is silent, 47 to 52 and 98 to 99 are printed.
            if (pos != lastPos && (lastPos < 0 || pos / 10 != lastPos / 10 || pos >= 97)) {
                std::printf("observer: progress %d\n", pos);
                std::fflush(stdout);
            }
            // A small installer can finish between two polls: take the first visible state.
            if (!midShot) {
                Shot(o, wnd, L"road-2-progress");
                midShot = true;
            }
            lastPos = pos;
        }
        if (!installerSeen && !o.installerName.empty() && ProcessRunning(o.installerName)) {
            installerSeen = true;
            std::printf("observer: installer started: %ls\n", o.installerName.c_str());
            std::fflush(stdout);
        }
        ::Sleep(20);
    }
    // STILL_ACTIVE is 259, so the observer returns 1 when it had no process handle to read a code
    // from.
    DWORD code = STILL_ACTIVE;
    if (process.h) ::GetExitCodeProcess(process.h, &code);
    std::printf("observer: wizard exited with code %lu\n", code);
    return code == 0 ? 0 : 1;
}
