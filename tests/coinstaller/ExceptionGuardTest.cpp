// The fault guard with real access violations, alone and inside the co-installer's chain.
#include "ExceptionGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "CoInstaller.h"
#include "coinstaller/CoInstallerTestSupport.h"
#include "coinstaller/FakeSystemCalls.h"
#include "support/DebugCapture.h"

namespace {

using namespace coinsttest;

// A write to a page that allows no access: a real access violation (0xC0000005).
// (Not a null pointer: this Wine lets a process write to the page at address 0.)
void WriteToNoAccessPage() {
    static void* const page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    int* volatile target = static_cast<int*>(page);
    *target = 1;
}

TEST(ExceptionGuard, CatchesRealAccessViolationsRepeatedly) {
    for (int i = 0; i < 3; ++i) {
        int reached = 0;
        EXPECT_FALSE(CallWithFaultGuard(
            [](void* context) {
                ++*static_cast<int*>(context);
                WriteToNoAccessPage();
                ++*static_cast<int*>(context);
            },
            &reached));
        EXPECT_EQ(reached, 1);
    }
    EXPECT_TRUE(CallWithFaultGuard([](void*) {}, nullptr));
}

TEST(ExceptionGuard, LeavesDebugOutputAndCppExceptionsAlone) {
    testsupport::DebugCapture capture;
    bool caught = false;
    EXPECT_TRUE(CallWithFaultGuard(
        [](void* context) {
            ::OutputDebugStringW(L"inside the guard");
            try {
                throw std::runtime_error("handled inside");
            } catch (const std::runtime_error&) {
                *static_cast<bool*>(context) = true;
            }
        },
        &caught));
    EXPECT_TRUE(caught);
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{L"inside the guard"});
}

class FaultInChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(IsProcessRunning(L"TavuronAIApp.exe"))
            << "a wizard process already runs in this prefix; the chain would stop before the fault";
    }
    CompanionKey key_;  // nothing installed
    FakeSystemCalls fake_;
};

TEST_F(FaultInChain, WhileImpersonatingEndsImpersonationAndReleasesTheRecord) {
    fake_.sessions = std::vector<FakeSession>{{1, WTSActive}};
    fake_.ownSession = 0;
    fake_.ownTokenForSession = true;
    fake_.onCreateAsUser = &WriteToNoAccessPage;
    testsupport::DebugCapture capture;
    ASSERT_FALSE(TraceEnabled);

    SP_DEVINFO_DATA element{};
    EXPECT_EQ(OrvTavuronCoInstaller(0x1E, nullptr, &element, nullptr), static_cast<DWORD>(NO_ERROR));

    // Written even with tracing off.
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{L"OrvTavuronCoInstaller::RunOrvInstallerWizard EXCEPTION"});
    EXPECT_EQ(fake_.createAsUser, 1);
    EXPECT_EQ(fake_.impersonate, 1);
    EXPECT_EQ(fake_.revert, 1);
    EXPECT_FALSE(ThreadIsImpersonating());
    DWORD flags = 0;
    EXPECT_FALSE(::GetHandleInformation(fake_.duplicatedToken, &flags)) << "the user token was left open";
    // The environment block of the abandoned frame is not destroyed (see ExceptionGuard.h).
}

TEST_F(FaultInChain, InOwnSessionStartIsReportedAndReleased) {
    fake_.sessions = std::vector<FakeSession>{{1, WTSActive}};
    fake_.ownSession = 1;
    fake_.onCreate = &WriteToNoAccessPage;
    testsupport::DebugCapture capture;
    TraceEnabled = true;
    SP_DEVINFO_DATA element{};
    const DWORD result = OrvTavuronCoInstaller(0x1E, nullptr, &element, nullptr);
    TraceEnabled = false;

    EXPECT_EQ(result, static_cast<DWORD>(NO_ERROR));
    const auto lines = capture.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], L"OrvTavuronCoInstaller::RunOrvInstallerWizard EXCEPTION");
    EXPECT_EQ(lines.back(), L"OrvTavuronCoInstaller: CleanupWizData");
    EXPECT_EQ(fake_.create, 1);
    EXPECT_EQ(fake_.revert, 0);
}

}  // namespace
