// Starting the wizard: the other-session start with the real token, impersonation,
// environment and process calls, and every failure of the start through the table.
#include "SessionLaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "CoInstaller.h"
#include "coinstaller/CoInstallerTestSupport.h"
#include "coinstaller/FakeSystemCalls.h"
#include "support/DebugCapture.h"

namespace {

using namespace coinsttest;
using namespace std::chrono_literals;

bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return handle != nullptr && ::GetHandleInformation(handle, &flags) != FALSE;
}

// Everything a start needs: nothing installed, the stand-in in place, nothing watched running.
class SessionLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(IsProcessRunning(L"TavuronAIApp.exe"))
            << "a wizard process already runs in this prefix; the co-installer would rightly not start";
        ASSERT_TRUE(wizard_.Placed()) << "cannot place the stand-in at the wizard's path";
    }

    // The active session differs from ours: the start goes through the user's token.
    static void MakeOtherSession(FakeSystemCalls& fake) {
        fake.sessions = std::vector<FakeSession>{{0, WTSDisconnected}, {1, WTSActive}};
        fake.ownSession = 0;
        fake.ownTokenForSession = true;
    }
    static void MakeOwnSession(FakeSystemCalls& fake) {
        fake.sessions = std::vector<FakeSession>{{1, WTSActive}};
        fake.ownSession = 1;
    }

    LaunchRecord ExpectStarted() {
        const auto record = TakeStartedRecord(wizard_.Path(), release_, 20s);
        EXPECT_TRUE(record.has_value()) << "the wizard was not started";
        return record.value_or(LaunchRecord{});
    }

    CompanionKey key_;
    RecorderRelease release_;
    PlacedWizard wizard_;
};

TEST_F(SessionLaunch, OtherSessionStartsAsTheUserOnTheInteractiveDesktop) {
    if (!RunningUnderWine())
        GTEST_SKIP() << "querying a session's user token needs the TCB privilege of a system service on Windows";
    // Only our own session number is made up; every other call is the real one.
    FakeSystemCalls fake_;
    fake_.ownSession = ::WTSGetActiveConsoleSessionId() + 1;
    ::SetEnvironmentVariableW(L"TAVURON_COINST_MARKER", L"inherited");
    const bool savedTrace = TraceEnabled;
    TraceEnabled = true;
    testsupport::DebugCapture capture;

    SP_DEVINFO_DATA element{};
    EXPECT_EQ(OrvTavuronCoInstaller(0x1E, nullptr, &element, nullptr), 0u);
    TraceEnabled = savedTrace;
    ::SetEnvironmentVariableW(L"TAVURON_COINST_MARKER", nullptr);

    const LaunchRecord record = ExpectStarted();
    EXPECT_EQ(record.commandLine, L"\"" + wizard_.Path() + L"\"");
    EXPECT_EQ(record.desktop, L"winsta0\\default");
    EXPECT_EQ(record.marker, L"<unset>") << "the user's own environment, not ours";
    EXPECT_EQ(fake_.queriedSession, ::WTSGetActiveConsoleSessionId());
    EXPECT_EQ(fake_.impersonate, 1);
    EXPECT_EQ(fake_.revert, 1);
    EXPECT_FALSE(ThreadIsImpersonating());
    EXPECT_EQ(fake_.environmentBuilt, 1);
    EXPECT_EQ(fake_.destroyEnvironment, 1);
    EXPECT_FALSE(HandleIsOpen(fake_.duplicatedToken));
    EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: RetrieveCurrentInteractiveUserToken"));
    EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: RunInteractiveWizardProcess"));
    EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: CreateProcessAsUserW Ok"));
    EXPECT_FALSE(capture.Contains(L"RunWizardProcess"));
    EXPECT_FALSE(capture.Contains(L"Error Code"));
}

TEST_F(SessionLaunch, FailuresRecordCodeAndStepAndStop) {
    struct Row {
        const char* what;
        bool other;
        std::function<void(FakeSystemCalls&)> arrange;
        DWORD code;  // 0: any non-zero code
        std::wstring context;
        int impersonations;
        int reverts;
        int starts;  // process creation attempts
    };
    const Row rows[] = {
        {"user token query", true, [](FakeSystemCalls& f) { f.failQueryToken = ERROR_NO_TOKEN; },
         ERROR_NO_TOKEN, L"WTSQueryUserToken", 0, 0, 0},
        {"token duplication", true, [](FakeSystemCalls& f) { f.failDuplicate = ERROR_ACCESS_DENIED; },
         ERROR_ACCESS_DENIED, L"DuplicateTokenEx", 0, 0, 0},
        {"impersonation", true, [](FakeSystemCalls& f) { f.failImpersonate = ERROR_BAD_IMPERSONATION_LEVEL; },
         ERROR_BAD_IMPERSONATION_LEVEL, L"ImpersonateLoggedOnUser", 1, 0, 0},
        {"known folder, other session", true, [](FakeSystemCalls& f) { f.failKnownFolder = E_ACCESSDENIED; },
         ERROR_PATH_NOT_FOUND, L"SHGetKnownFolderPath", 1, 1, 0},
        {"known folder, own session", false, [](FakeSystemCalls& f) { f.failKnownFolder = E_FAIL; },
         ERROR_PATH_NOT_FOUND, L"SHGetKnownFolderPath", 0, 0, 0},
        {"process creation as the user", true, [](FakeSystemCalls& f) { f.failCreateAsUser = ERROR_PRIVILEGE_NOT_HELD; },
         ERROR_PRIVILEGE_NOT_HELD, L"CreateProcessAsUserW", 1, 1, 1},
        {"direct process creation", false, [](FakeSystemCalls& f) { f.failCreate = ERROR_FILE_NOT_FOUND; },
         ERROR_FILE_NOT_FOUND, L"", 0, 0, 1},
        // The cut path names no file, so the real creation fails with the system's error.
        {"path cut at 259 characters", false,
         [](FakeSystemCalls& f) { f.knownFolder = L"C:\\" + std::wstring(300, L'p'); }, 0, L"", 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSystemCalls fake;
        row.other ? MakeOtherSession(fake) : MakeOwnSession(fake);
        row.arrange(fake);
        testsupport::DebugCapture capture;
        const bool savedTrace = TraceEnabled;
        TraceEnabled = true;

        RunWizData data{};
        EXPECT_EQ(RunOrvInstallerWizardImpl(&data), 0u);
        TraceEnabled = savedTrace;
        if (row.code != 0)
            EXPECT_EQ(data.ErrorCode, row.code);
        else
            EXPECT_NE(data.ErrorCode, 0u);
        EXPECT_EQ(std::wstring(data.ErrorContext), row.context);
        EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: RunOrvInstallerWizard Error Code: " +
                                     std::to_wstring(data.ErrorCode)));
        EXPECT_EQ(fake.impersonate, row.impersonations);
        EXPECT_EQ(fake.revert, row.reverts);
        EXPECT_EQ(fake.create + fake.createAsUser, row.starts);
        EXPECT_EQ(fake.queryToken, row.other ? 1 : 0);
        if (row.starts == 1 && row.other) {
            EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: CreateProcessAsUserW Failed"));
        }
        if (fake.knownFolder) {
            EXPECT_EQ(std::wstring(data.WizardExePath).size(), 259u);
        }
        EXPECT_EQ(fake.environmentBuilt, fake.destroyEnvironment);
        EXPECT_FALSE(ThreadIsImpersonating());
        EXPECT_FALSE(RecordExists(wizard_.Path()));

        const HANDLE token = data.UserToken.get();
        EXPECT_TRUE(CleanupWizData(&data));
        EXPECT_FALSE(HandleIsOpen(token));
    }
}

TEST_F(SessionLaunch, EnvironmentFailureStillStartsAndAnswersFalse) {
    FakeSystemCalls fake_;
    fake_.failEnvironment = ERROR_NOT_ENOUGH_MEMORY;
    RunWizData data{};
    data.OtherSession = 1;
    HANDLE own = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
    const tavuron::unique_handle ownToken(own);
    ASSERT_TRUE(::DuplicateTokenEx(ownToken.get(), TOKEN_ALL_ACCESS, nullptr, SecurityDelegation, TokenPrimary,
                                   data.UserToken.put()));
    ::SetEnvironmentVariableW(L"TAVURON_COINST_MARKER", L"inherited");

    const bool answer = RunWizardApp(&data);
    ::SetEnvironmentVariableW(L"TAVURON_COINST_MARKER", nullptr);

    EXPECT_FALSE(answer);
    EXPECT_EQ(data.ErrorCode, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_STREQ(data.ErrorContext, L"CreateEnvironmentBlock");
    EXPECT_EQ(fake_.createAsUser, 1);
    EXPECT_EQ(fake_.destroyEnvironment, 0);
    const LaunchRecord record = ExpectStarted();
    EXPECT_EQ(record.marker, L"inherited") << "without the user's block our environment is inherited";
    EXPECT_EQ(record.desktop, L"winsta0\\default");
}

TEST(SessionLaunchSteps, EmptyPathAndMissingRecord) {
    RunWizData data{};
    EXPECT_FALSE(RunInteractiveWizardProcess(&data));
    EXPECT_EQ(data.ErrorCode, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_STREQ(data.ErrorContext, L"WizardExePath");

    RunWizData own{};
    EXPECT_FALSE(RunWizardProcess(&own));
    EXPECT_EQ(own.ErrorCode, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_STREQ(own.ErrorContext, L"");

    ::SetLastError(0);
    EXPECT_FALSE(RunWizardProcess(nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(RunInteractiveWizardProcess(nullptr));
    EXPECT_FALSE(RetrieveCurrentInteractiveUserToken(nullptr));
    EXPECT_FALSE(RunWizardApp(nullptr));
    EXPECT_FALSE(GetWizardAppPath(nullptr));
}

TEST(SessionLaunchSteps, QuotedCommandLine) {
    EXPECT_EQ(std::wstring(QuotedCommandLine(L"C:\\Program Files\\Orv\\TavuronAI\\TavuronAIApp.exe").data()),
              L"\"C:\\Program Files\\Orv\\TavuronAI\\TavuronAIApp.exe\"");
    const std::wstring longest(MAX_PATH - 1, L'p');
    EXPECT_EQ(std::wstring(QuotedCommandLine(longest.c_str()).data()), L"\"" + longest + L"\"");
}

}  // namespace
