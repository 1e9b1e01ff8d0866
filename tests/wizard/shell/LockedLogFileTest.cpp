// The real wizard program while another process holds its log file open without sharing:
// logging loses its lines, the wizard itself works and ends normally.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "UniqueAny.h"
#include "server/UpdateServer.h"
#include "shell/resources/Resource.h"
#include "wizard/shell/WizardProgram.h"

namespace {

using namespace wizardprogram;

std::vector<char> ReadAll(HANDLE file) {
    std::vector<char> bytes;
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    return bytes;
}

TEST(WizardProgramLockedLog, RunsAndEndsWhileTheLogFileIsHeldWithoutSharing) {
    const std::wstring path = LogFilePath();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    tavuron::unique_hfile held(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << "cannot hold the log file, error " << ::GetLastError();
    const std::vector<char> before = ReadAll(held.get());

    // The manifest request fails, so the run ends in the failure notice.
    testserver::SetBehaviours("locked-log", R"({"/upload/sw_updates_v1.xml": {"behaviour": "reset", "after": 0}})");
    const size_t requestsBefore = testserver::RequestsFor("/upload/sw_updates_v1.xml").size();

    Wizard wizard;
    ASSERT_TRUE(wizard.Started());
    HWND window = wizard.WaitForWindow();
    ASSERT_NE(window, nullptr) << "no window appeared";

    HWND button = wizard.Item(IDC_DOWNLOAD);
    ASSERT_NE(button, nullptr);
    ::PostMessageW(button, BM_CLICK, 0, 0);
    EXPECT_TRUE(WaitUntil(15000, [&] {
        return testserver::RequestsFor("/upload/sw_updates_v1.xml").size() > requestsBefore && ::IsWindowVisible(button) &&
               !::IsWindowEnabled(button);
    })) << "the run did not reach the failure notice";

    ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(wizard.WaitForExit(15000), 0u) << "the wizard did not end with code 0";

    EXPECT_EQ(ReadAll(held.get()), before) << "the held file was changed";
    testserver::SetBehaviours("locked-log", "{}");
}

}  // namespace
