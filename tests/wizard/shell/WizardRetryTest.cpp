// The real wizard program on the virtual display, pressed as a person would, against the
// local HTTPS update server: an installer that fails its checksum must leave the person a
// way out (the error on the button, then the button again), and the next press must run
// the whole workflow afresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "UniqueAny.h"
#include "installer/Checksum.h"
#include "server/UpdateServer.h"
#include "shell/resources/Resource.h"

namespace {

constexpr wchar_t kTitle[] = L"Orv TavuronAI";

std::wstring FromUnixPath(const char* unixPath) {
    std::wstring path = L"Z:";
    for (const char* p = unixPath; *p; ++p) path.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
    return path;
}

std::wstring TemporaryFolder() {
    wchar_t folder[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, folder);
    return folder;
}

// The wizard process and its window; ended if it is still there when the test ends.
class WizardProcess {
public:
    WizardProcess() {
        std::wstring exe = FromUnixPath(TAVURON_WIZARD_EXE);
        std::wstring commandLine = L"\"" + exe + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &info)) {
            process_.reset(info.hProcess);
            ::CloseHandle(info.hThread);
            pid_ = info.dwProcessId;
        }
    }
    ~WizardProcess() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 99);
            ::WaitForSingleObject(process_.get(), 5000);
        }
    }
    WizardProcess(const WizardProcess&) = delete;
    WizardProcess& operator=(const WizardProcess&) = delete;

    // The visible wizard window of this process, once it has painted.
    HWND WaitForWindow() {
        for (int i = 0; i < 300 && !window_; ++i, ::Sleep(50)) {
            ::EnumWindows(
                [](HWND w, LPARAM self) -> BOOL {
                    auto* wizard = reinterpret_cast<WizardProcess*>(self);
                    DWORD owner = 0;
                    ::GetWindowThreadProcessId(w, &owner);
                    wchar_t text[64] = {};
                    ::GetWindowTextW(w, text, 64);
                    if (owner != wizard->pid_ || !::IsWindowVisible(w) || std::wcscmp(text, kTitle) != 0) return TRUE;
                    wizard->window_ = w;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(this));
        }
        if (window_) ::Sleep(600);
        return window_;
    }
    HWND Item(int id) const { return ::GetDlgItem(window_, id); }
    DWORD WaitForExit(DWORD ms) const {
        DWORD code = STILL_ACTIVE;
        if (process_ && ::WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    tavuron::unique_handle process_;
    DWORD pid_ = 0;
    HWND window_ = nullptr;
};

RECT ScreenRect(HWND control) {
    RECT r{};
    ::GetWindowRect(control, &r);
    return r;
}

// A left click through the display's input queue at the centre of a control.
void PressCentreOf(HWND control) {
    const RECT r = ScreenRect(control);
    ::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ::Sleep(40);
    INPUT press[2] = {};
    press[0].type = press[1].type = INPUT_MOUSE;
    press[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    press[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(1, &press[0], sizeof(INPUT));
    ::Sleep(60);
    ::SendInput(1, &press[1], sizeof(INPUT));
    ::Sleep(60);
}

// The screen's pixels under a control, row by row.
std::vector<COLORREF> Face(HWND control) {
    const RECT r = ScreenRect(control);
    const int width = r.right - r.left, height = r.bottom - r.top;
    std::vector<COLORREF> pixels(static_cast<size_t>(width) * height);
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    ::SelectObject(memory, previous);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return pixels;
}

template <typename Condition>
bool WaitUntil(DWORD ms, Condition condition) {
    const ULONGLONG until = ::GetTickCount64() + ms;
    while (!condition()) {
        if (::GetTickCount64() >= until) return false;
        ::Sleep(20);
    }
    return true;
}

std::string TestSetupBytes() {
    std::ifstream in(std::filesystem::path(FromUnixPath(TAVURON_TEST_SETUP_EXE)), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void PublishManifest(const std::string& installer, const std::string& checksum) {
    testserver::PutFile("sw_updates_v1.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SwUpdates>\n"
                                             "  <SwUpdate Arch=\"x64\" Version=\"1.0.0\" Path=\"" +
                                                 installer + "\" SHA256CheckSum=\"" + checksum +
                                                 "\"/>\n</SwUpdates>\n");
}

TEST(WizardRetry, WrongChecksumShowsTheErrorThenASecondPressStartsTheCorrectedInstaller) {
    testserver::SetBehaviours("shell-retry", "{}");
    const std::string name = "ShellRetrySetup.exe";
    const std::string bytes = TestSetupBytes();
    ASSERT_FALSE(bytes.empty());
    testserver::PutFile(name, bytes);
    std::string digest;
    ASSERT_EQ(ComputeFileSha256(testserver::Root().string() + "\\upload\\" + name, digest), 0);
    PublishManifest(name, std::string(64, '0'));
    const std::wstring marker = TemporaryFolder() + L"ShellRetrySetup.exe.ran";
    ::DeleteFileW(marker.c_str());
    const std::string installerPath = "/upload/" + name;
    const size_t manifestRequests = testserver::RequestsFor("/upload/sw_updates_v1.xml").size();
    const size_t installerRequests = testserver::RequestsFor(installerPath).size();

    WizardProcess wizard;
    ASSERT_NE(wizard.WaitForWindow(), nullptr) << "no window appeared";
    const HWND button = wizard.Item(IDC_DOWNLOAD);
    const HWND bar = wizard.Item(IDC_PROGRESS);
    const std::vector<COLORREF> readyFace = Face(button);
    PressCentreOf(button);

    // Downloaded, not verified: the button comes back disabled with the error on it.
    ASSERT_TRUE(WaitUntil(60000, [&] {
        return testserver::RequestsFor(installerPath).size() > installerRequests && ::IsWindowVisible(button) &&
               !::IsWindowEnabled(button);
    })) << "no failure notice after the checksum differed";
    const ULONGLONG noticeAt = ::GetTickCount64();
    EXPECT_FALSE(::IsWindowVisible(bar));
    ::Sleep(300);
    EXPECT_NE(Face(button), readyFace) << "the button does not show the error text";
    EXPECT_EQ(::GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES) << "an unverified installer was started";

    // The server is mended while the notice shows; the button comes back by itself.
    PublishManifest(name, digest);
    ASSERT_TRUE(WaitUntil(15000, [&] { return ::IsWindowEnabled(button) != FALSE; }));
    EXPECT_GE(::GetTickCount64() - noticeAt, 7000u);
    ::Sleep(300);
    EXPECT_EQ(Face(button), readyFace);

    PressCentreOf(button);
    EXPECT_EQ(wizard.WaitForExit(120000), 0u) << "the second press did not end with the installer started";
    EXPECT_TRUE(WaitUntil(10000, [&] { return ::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; }));
    EXPECT_EQ(testserver::RequestsFor("/upload/sw_updates_v1.xml").size(), manifestRequests + 2);
    EXPECT_EQ(testserver::RequestsFor(installerPath).size(), installerRequests + 2);
}

}  // namespace
