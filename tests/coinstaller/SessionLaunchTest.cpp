// Starting the wizard: the other-session start with the real token, impersonation,
// environment and process calls, and every failure of the start through the table.
#include "SessionLaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// The decision chain as setup's call runs it, with tracing on.
void RunTracedChain(RunWizData& data) {
    const bool savedTrace = TraceEnabled;
    TraceEnabled = true;
    EXPECT_EQ(RunOrvInstallerWizardImpl(&data), 0u);
    TraceEnabled = savedTrace;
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
    EXPECT_EQ(fake_.restore, 1);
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
        int restores;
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
        fake.elevated = false;  // the start as today; the unelevated start has its own tests
        row.other ? MakeOtherSession(fake) : MakeOwnSession(fake);
        row.arrange(fake);
        testsupport::DebugCapture capture;
        RunWizData data{};
        RunTracedChain(data);
        if (row.code != 0)
            EXPECT_EQ(data.ErrorCode, row.code);
        else
            EXPECT_NE(data.ErrorCode, 0u);
        EXPECT_EQ(std::wstring(data.ErrorContext), row.context);
        EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: RunOrvInstallerWizard Error Code: " +
                                     std::to_wstring(data.ErrorCode)));
        EXPECT_EQ(fake.impersonate, row.impersonations);
        EXPECT_EQ(fake.restore, row.restores);
        EXPECT_EQ(fake.revert, 0);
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

// Our own linked (filtered) token as a primary token; none when we are not elevated.
tavuron::unique_handle OwnLinkedPrimaryToken() {
    tavuron::unique_handle own, linked, primary;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.put())) return {};
    DWORD size = 0;
    TOKEN_LINKED_TOKEN link{};
    if (!::GetTokenInformation(own.get(), TokenLinkedToken, &link, sizeof(link), &size)) return {};
    linked.reset(link.LinkedToken);
    if (!::DuplicateTokenEx(linked.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                            primary.put()))
        return {};
    return primary;
}

// A process that stands for the session's shell: the idle child, started with our linked
// token, as the shell of an elevated administrator's session runs.
class UnelevatedShell {
public:
    UnelevatedShell() {
        const tavuron::unique_handle token = OwnLinkedPrimaryToken();
        if (!token) return;
        const std::wstring program = OwnDirectory() + L"\\coinstaller_idle_child.exe";
        std::wstring commandLine = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!::CreateProcessAsUserW(token.get(), program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                    nullptr, nullptr, &startup, &info))
            return;
        ::CloseHandle(info.hThread);
        process_.reset(info.hProcess);
        pid_ = info.dwProcessId;
    }
    ~UnelevatedShell() {
        if (!process_) return;
        ::TerminateProcess(process_.get(), 0);
        ::WaitForSingleObject(process_.get(), 10000);
    }
    UnelevatedShell(const UnelevatedShell&) = delete;
    UnelevatedShell& operator=(const UnelevatedShell&) = delete;
    DWORD Pid() const { return pid_; }

private:
    tavuron::unique_handle process_;
    DWORD pid_ = 0;
};

// The start in our own session when our token is elevated or the system's: every way to an
// unelevated token of the session's user and every way of starting with it, through the
// table where Windows and Wine differ. The wizard's own report says how it runs.
TEST_F(SessionLaunch, OwnSessionWithAnElevatedTokenStartsUnelevatedOrNotAtAll) {
    if (!RunningUnderWine())
        GTEST_SKIP() << "the rows rest on Wine's tokens: ours elevated, with a limited linked token that the start "
                        "as the user may take; Windows is covered by CoInstallerExport.ElevatedHost*";
    UnelevatedShell shell;
    ASSERT_NE(shell.Pid(), 0u) << "cannot start the stand-in shell with our linked token";
    const std::wstring head = L"OrvTavuronCoInstaller: RunWizardProcess ";
    const std::wstring declined = head + L"Declined: no unelevated token of the session's user (own token: ";
    struct Row {
        const char* what;
        std::function<void(FakeSystemCalls&)> arrange;
        std::wstring line;     // the one line the way adds after the path
        const wchar_t* start;  // nullptr: nothing started
        int withToken;         // starts through the secondary logon
    };
    const DWORD shellPid = shell.Pid();
    const DWORD ownPid = ::GetCurrentProcessId();
    const Row rows[] = {
        {"not elevated: the direct start as before", [](FakeSystemCalls& f) { f.elevated = false; }, L"",
         L"direct", 0},
        {"elevated: the linked token, as the user", [](FakeSystemCalls&) {},
         head + L"Unelevated linked token CreateProcessAsUserW Ok", L"as user", 0},
        {"the system's: the linked token, as the user", [](FakeSystemCalls& f) { f.ownTokenIsSystem = true; },
         head + L"Unelevated linked token CreateProcessAsUserW Ok", L"as user", 0},
        {"no linked token: the shell's token",
         [shellPid](FakeSystemCalls& f) {
             f.failLinkedToken = ERROR_NO_SUCH_LOGON_SESSION;
             f.shellProcess = shellPid;
         },
         head + L"Unelevated shell token CreateProcessAsUserW Ok", L"as user", 0},
        // An administrator's process on Windows: the start as the user lacks its privilege.
        {"no privilege to start as the user: the secondary logon with the same token",
         [](FakeSystemCalls& f) {
             f.failCreateAsUser = ERROR_PRIVILEGE_NOT_HELD;
             f.withTokenHonoursToken = true;
         },
         head + L"Unelevated linked token CreateProcessWithTokenW Ok", L"with token", 1},
        {"no linked token, no shell: declined",
         [](FakeSystemCalls& f) {
             f.failLinkedToken = ERROR_NO_SUCH_LOGON_SESSION;
             f.noShell = true;
         },
         declined + L"elevated; linked token: GetTokenInformation error 1312; shell token: no shell window)", nullptr,
         0},
        {"no linked token, the shell elevated: declined",
         [ownPid](FakeSystemCalls& f) {
             f.failLinkedToken = ERROR_NO_SUCH_LOGON_SESSION;
             f.shellProcess = ownPid;
         },
         declined + L"elevated; linked token: GetTokenInformation error 1312; shell token: elevated)", nullptr, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSystemCalls fake;
        MakeOwnSession(fake);
        row.arrange(fake);
        testsupport::DebugCapture capture;
        RunWizData data{};
        RunTracedChain(data);

        EXPECT_EQ(data.ErrorCode, 0u);
        std::vector<std::wstring> expected = {
            L"OrvTavuronCoInstaller: RunOrvInstallerWizardImpl",
            L"OrvTavuronCoInstaller: IsInteractiveUserSessionExist",
            L"OrvTavuronCoInstaller: IsInstallTavuronAppNeed",
            L"OrvTavuronCoInstaller: IsRunWizardAppEnable",
            L"OrvTavuronCoInstaller: RunWizardApp",
            L"OrvTavuronCoInstaller: GetWizardAppPath",
            L"OrvTavuronCoInstaller: RunWizardProcess",
            L"OrvTavuronCoInstaller: RunWizardProcess pRunWizData->WizardExePath " + wizard_.Path(),
        };
        if (!row.line.empty()) expected.push_back(row.line);
        EXPECT_EQ(capture.Lines(), expected);
        EXPECT_EQ(fake.createWithToken, row.withToken);
        for (const bool elevated : fake.startTokenElevated) EXPECT_FALSE(elevated) << "a start was given an elevated token";
        if (row.start == nullptr) {
            EXPECT_EQ(fake.create + fake.createAsUser + fake.createWithToken, 0);
            EXPECT_FALSE(WaitForRecord(wizard_.Path(), 500ms).has_value()) << "something was started";
            continue;
        }
        EXPECT_EQ(fake.create, std::wstring(row.start) == L"direct" ? 1 : 0);
        const LaunchRecord record = ExpectStarted();
        EXPECT_EQ(record.commandLine, L"\"" + wizard_.Path() + L"\"");
        if (std::wstring(row.start) == L"direct") {
            EXPECT_EQ(record.elevationType, L"2") << "the direct start keeps our own token";
        } else {
            EXPECT_EQ(record.elevationType, L"3") << "the wizard runs with a limited token";
            EXPECT_EQ(record.elevated, L"0");
        }
    }
}

// Starting as the user fails for another reason than the privilege: no second attempt,
// the failure is recorded with its call, and the line says so.
TEST_F(SessionLaunch, UnelevatedStartFailureIsRecordedWithoutASecondAttempt) {
    UnelevatedShell shell;
    if (shell.Pid() == 0) GTEST_SKIP() << "this host has no linked token to stand in for the shell's (not elevated)";
    FakeSystemCalls fake;
    MakeOwnSession(fake);  // our token elevated: we have a linked one
    fake.failLinkedToken = ERROR_NO_SUCH_LOGON_SESSION;
    fake.shellProcess = shell.Pid();
    fake.failCreateAsUser = ERROR_FILE_NOT_FOUND;
    testsupport::DebugCapture capture;
    RunWizData data{};
    RunTracedChain(data);
    EXPECT_EQ(data.ErrorCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(data.ErrorContext, L"CreateProcessAsUserW");
    EXPECT_TRUE(
        capture.Contains(L"OrvTavuronCoInstaller: RunWizardProcess Unelevated shell token CreateProcessAsUserW Failed"));
    EXPECT_EQ(fake.createAsUser, 1);
    EXPECT_EQ(fake.createWithToken, 0);
    EXPECT_EQ(fake.environmentBuilt, fake.destroyEnvironment);
    EXPECT_FALSE(RecordExists(wizard_.Path()));
}

// Another session whose user token is elevated (an administrator with the filter off, or
// Wine's, where every token is): the wizard gets the filtered token it is linked with, or
// is not started.
TEST_F(SessionLaunch, OtherSessionWithAnElevatedUserTokenTakesItsLinkedTokenOrDeclines) {
    if (!RunningUnderWine())
        GTEST_SKIP() << "the session's user token stands in as our own, which only Wine gives elevated with a "
                        "limited linked token";
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "linked token" : "no linked token");
        FakeSystemCalls fake;
        MakeOtherSession(fake);  // Wine's real answers: the user token elevated, its linked one limited
        if (!linked) fake.failLinkedToken = ERROR_NO_SUCH_LOGON_SESSION;
        testsupport::DebugCapture capture;
        RunWizData data{};
        RunTracedChain(data);
        EXPECT_EQ(data.ErrorCode, 0u);
        EXPECT_EQ(fake.restore, 1);
        EXPECT_FALSE(ThreadIsImpersonating());
        if (linked) {
            EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: RunInteractiveWizardProcess Unelevated linked token"));
            EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller: CreateProcessAsUserW Ok"));
            const LaunchRecord record = ExpectStarted();
            EXPECT_EQ(record.elevationType, L"3");
            EXPECT_EQ(record.desktop, L"winsta0\\default");
        } else {
            EXPECT_EQ(capture.Lines().back(),
                      L"OrvTavuronCoInstaller: RunInteractiveWizardProcess Declined: no unelevated token of the "
                      L"session's user (user token: elevated; linked token: GetTokenInformation error 1312)");
            EXPECT_EQ(fake.createAsUser + fake.create + fake.createWithToken, 0);
            EXPECT_FALSE(RecordExists(wizard_.Path()));
        }
    }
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
