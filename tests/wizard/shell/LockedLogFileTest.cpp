// The real wizard program while another process holds its log file open without sharing:
// logging loses its lines, the wizard itself works and ends normally.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "UniqueAny.h"
#include "server/UpdateServer.h"
#include "shell/resources/Resource.h"

namespace {

constexpr wchar_t Title[] = L"Orv TavuronAI";

std::wstring WinePath(const char* unixPath) {
    std::wstring path = L"Z:";
    for (const char* p = unixPath; *p; ++p) path += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
    return path;
}

std::wstring TempPath() {
    wchar_t buffer[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, buffer);
    return buffer;
}

struct Search {
    DWORD pid;
    HWND found;
};

HWND WizardWindowOf(DWORD pid) {
    Search search{pid, nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            wchar_t text[64] = {};
            ::GetWindowTextW(w, text, 64);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid && std::wcscmp(text, Title) == 0 && ::IsWindowVisible(w)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<char> ReadAll(HANDLE file) {
    std::vector<char> bytes;
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    return bytes;
}

TEST(WizardProgramLockedLog, RunsAndEndsWhileTheLogFileIsHeldWithoutSharing) {
    const std::wstring folder = TempPath() + L"_OrvTavuronENGINE_";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ::CreateDirectoryW((folder + L"\\Logs").c_str(), nullptr);
    const std::wstring path = folder + L"\\Logs\\TavuronAutoInstaller.log";
    tavuron::unique_hfile held(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << "cannot hold the log file, error " << ::GetLastError();
    const std::vector<char> before = ReadAll(held.get());

    // The manifest request fails, so the run ends in the failure notice.
    testserver::SetBehaviours("locked-log", R"({"/upload/sw_updates_v1.xml": {"behaviour": "reset", "after": 0}})");
    const size_t requestsBefore = testserver::RequestsFor("/upload/sw_updates_v1.xml").size();

    const std::wstring exe = WinePath(TAVURON_WIZARD_EXE);
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &info));
    tavuron::unique_handle process(info.hProcess);
    tavuron::unique_handle thread(info.hThread);
    struct EndAnyway {
        HANDLE process;
        ~EndAnyway() {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 99);
        }
    } endAnyway{process.get()};

    HWND window = nullptr;
    for (int i = 0; i < 300 && !window && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT; ++i, ::Sleep(50))
        window = WizardWindowOf(info.dwProcessId);
    ASSERT_NE(window, nullptr) << "no window appeared";
    ::Sleep(500);

    HWND button = ::GetDlgItem(window, IDC_DOWNLOAD);
    ASSERT_NE(button, nullptr);
    ::PostMessageW(button, BM_CLICK, 0, 0);
    bool failed = false;
    for (int i = 0; i < 750 && !failed; ++i, ::Sleep(20))
        failed = testserver::RequestsFor("/upload/sw_updates_v1.xml").size() > requestsBefore &&
                 ::IsWindowVisible(button) && !::IsWindowEnabled(button);
    EXPECT_TRUE(failed) << "the run did not reach the failure notice";

    ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 15000), WAIT_OBJECT_0) << "the wizard did not end";
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);

    EXPECT_EQ(ReadAll(held.get()), before) << "the held file was changed";
    testserver::SetBehaviours("locked-log", "{}");
}

}  // namespace
