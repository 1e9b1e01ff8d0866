// The guarded-call frame with real exceptions: what it takes, what it leaves to closer
// frames, and what it releases for the frames a fault abandons.
#include "ExceptionGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CoInstaller.h"
#include "coinstaller/CoInstallerTestSupport.h"
#include "coinstaller/FakeSystemCalls.h"
#include "support/DebugCapture.h"
#include "support/HandleCount.h"
#include "UniqueAny.h"

namespace {

using namespace coinsttest;

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kDebugPrint = 0x40010006;  // DBG_PRINTEXCEPTION_C

// Recurses until the stack runs out (the flag only keeps the compiler from seeing that).
volatile bool g_recurse = true;
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return g_recurse ? Recurse(depth + 1) + frame[0] : 0;
}

struct Counter {
    int* count;
    ~Counter() { ++*count; }
};

TEST(ExceptionGuard, TakesEveryExceptionNoCloserFrameHandles) {
    struct Row {
        const char* what;
        void (*body)(void*);
        DWORD code;
    };
    const Row rows[] = {
        {"access violation in our code",
         [](void* reached) {
             ++*static_cast<int*>(reached);
             WriteToNoAccessPage();
             ++*static_cast<int*>(reached);
         },
         kAccessViolation},
        {"RaiseException nobody handles",
         [](void* reached) {
             ++*static_cast<int*>(reached);
             ::RaiseException(0xE0001234, 0, 0, nullptr);
             ++*static_cast<int*>(reached);
         },
         0xE0001234},
        {"another compiler's C++ code, unhandled",
         [](void* reached) {
             ++*static_cast<int*>(reached);
             ::RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
             ++*static_cast<int*>(reached);
         },
         0xE06D7363},
        {"C++ exception nobody catches",
         [](void* reached) {
             ++*static_cast<int*>(reached);
             throw std::runtime_error("nobody catches this");
         },
         kCppExceptionCode},
    };
    // Twice: the guard works again after each.
    for (int round = 0; round < 2; ++round) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round));
            int reached = 0;
            const GuardOutcome outcome = CallWithFaultGuard(row.body, &reached);
            EXPECT_FALSE(outcome.completed);
            EXPECT_EQ(outcome.code, row.code);
            EXPECT_EQ(reached, 1) << "the body went on after the exception";
        }
    }
    int reached = 0;
    const GuardOutcome outcome = CallWithFaultGuard([](void* r) { ++*static_cast<int*>(r); }, &reached);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.code, 0u);
    EXPECT_EQ(reached, 1);
}

// Run in a child process (below), since an overflow the guard fails to take ends the
// process. Exits with 42 when both overflows were taken.
TEST(ExceptionGuardChild, DISABLED_StackOverflowTwice) {
    for (int round = 0; round < 2; ++round) {
        const GuardOutcome outcome = CallWithFaultGuard([](void*) { (void)Recurse(0); }, nullptr);
        if (outcome.code != EXCEPTION_STACK_OVERFLOW) ::ExitProcess(1);
    }
    ::ExitProcess(42);
}

TEST(ExceptionGuard, StackOverflowIsTakenAndTheNextOneToo) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = std::wstring(L"\"") + self +
                               L"\" --gtest_filter=ExceptionGuardChild.DISABLED_StackOverflowTwice"
                               L" --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &info));
    const tavuron::unique_handle process(info.hProcess);
    const tavuron::unique_handle thread(info.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(::GetExitCodeProcess(process.get(), &exitCode));
    if (exitCode != 42 && RunningUnderWine())
        GTEST_SKIP() << "this Wine leaves the dispatch of an overflow only what remains of one page, which "
                        "the unwind may need more than (the child ended with "
                     << exitCode << "); Windows keeps room for it";
    EXPECT_EQ(exitCode, 42u);
}

TEST(ExceptionGuard, CppExceptionRunsTheDestructorsOfItsFrames) {
    int destroyed = 0;
    const GuardOutcome outcome = CallWithFaultGuard(
        [](void* count) {
            Counter outer{static_cast<int*>(count)};
            [](int* c) {
                Counter inner{c};
                throw 42;
            }(static_cast<int*>(count));
        },
        &destroyed);
    EXPECT_EQ(outcome.code, kCppExceptionCode);
    EXPECT_EQ(destroyed, 2);
}

// Each of these raises an exception that a frame between it and the guard handles; the
// guard must not see it, and the code after it must go on.
TEST(ExceptionGuard, FramesCloserToTheFaultKeepTheirExceptions) {
    struct Result {
        LONG_PTR answer = -1;
        bool after = false;
    };
    struct Row {
        const char* what;
        void (*body)(void*);
        DWORD raised;  // the exception that must have been raised inside
        LONG_PTR answer;
    };
    const Row rows[] = {
        {"IsBadReadPtr on a reserved no-access page (kernel32's own handler)",
         [](void* r) {
             static_cast<Result*>(r)->answer = ::IsBadReadPtr(NoAccessPage(), 4);
             static_cast<Result*>(r)->after = true;
         },
         kAccessViolation, TRUE},
        {"lstrlenW on a no-access page (kernel32's own handler)",
         [](void* r) {
             static_cast<Result*>(r)->answer = ::lstrlenW(static_cast<const wchar_t*>(NoAccessPage()));
             static_cast<Result*>(r)->after = true;
         },
         kAccessViolation, 0},
        {"OutputDebugStringW with no debugger (kernelbase's own handler)",
         [](void* r) {
             ::OutputDebugStringW(L"inside the guard");
             static_cast<Result*>(r)->answer = 0;
             static_cast<Result*>(r)->after = true;
         },
         kDebugPrint, 0},
        {"a C++ exception caught inside",
         [](void* r) {
             try {
                 throw std::runtime_error("handled inside");
             } catch (const std::runtime_error&) {
                 static_cast<Result*>(r)->answer = 7;
             }
             static_cast<Result*>(r)->after = true;
         },
         kCppExceptionCode, 7},
        {"a fault taken by a nested guard",
         [](void* r) {
             const GuardOutcome inner = CallWithFaultGuard([](void*) { WriteToNoAccessPage(); }, nullptr);
             static_cast<Result*>(r)->answer = inner.completed ? 0 : static_cast<LONG_PTR>(inner.code);
             static_cast<Result*>(r)->after = true;
         },
         kAccessViolation, static_cast<LONG_PTR>(kAccessViolation)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RaisedExceptions raised;
        Result result;
        const GuardOutcome outcome = CallWithFaultGuard(row.body, &result);
        EXPECT_TRUE(outcome.completed) << "the guard took exception 0x" << std::hex << outcome.code;
        EXPECT_TRUE(result.after);
        EXPECT_EQ(result.answer, row.answer);
        EXPECT_GE(raised.Count(row.raised), 1) << "the exception was never raised, so this row shows nothing";
    }
}

// ---- release of what abandoned frames held ---------------------------------------------

std::vector<UINT_PTR>& Closed() {
    static std::vector<UINT_PTR> closed;
    return closed;
}
struct RecordCloseFn {
    void operator()(UINT_PTR value) const noexcept { Closed().push_back(value); }
};
using recorded_owner = released_on_fault<tavuron::unique_any<UINT_PTR, RecordCloseFn>>;

recorded_owner MakeOwner(UINT_PTR value) {
    recorded_owner owner(value);
    return owner;  // moved out: the inner owner's entry ends before the outer one
}

TEST(ExceptionGuard, ReleasesWhatAbandonedFramesHeldNewestFirst) {
    Closed().clear();
    recorded_owner outside(100);  // made before the guarded call: not the guard's to release
    const GuardOutcome outcome = CallWithFaultGuard(
        [](void*) {
            recorded_owner first = MakeOwner(1);
            { recorded_owner closedInTime(2); }
            recorded_owner empty;
            recorded_owner moved = MakeOwner(3);
            recorded_owner taker(std::move(moved));
            [] {
                recorded_owner deeper(4);
                WriteToNoAccessPage();
            }();
        },
        nullptr);
    EXPECT_EQ(outcome.code, kAccessViolation);
    EXPECT_EQ(outcome.released, 3);
    EXPECT_EQ(Closed(), (std::vector<UINT_PTR>{2, 4, 3, 1}));

    // The thread's list is whole again: a later fault releases only its own owners.
    Closed().clear();
    CallWithFaultGuard(
        [](void*) {
            recorded_owner again(5);
            WriteToNoAccessPage();
        },
        nullptr);
    EXPECT_EQ(Closed(), std::vector<UINT_PTR>{5});
    Closed().clear();
    outside.reset();
    EXPECT_EQ(Closed(), std::vector<UINT_PTR>{100});
}

// The guard copies at most 32 values at a fault: the newest ones.
TEST(ExceptionGuard, ReleasesTheNewestThirtyTwoOfMoreOwners) {
    Closed().clear();
    const GuardOutcome outcome = CallWithFaultGuard(
        [](void*) {
            recorded_owner owners[40];
            for (UINT_PTR i = 0; i < 40; ++i) owners[i].reset(i + 1);
            WriteToNoAccessPage();
        },
        nullptr);
    EXPECT_EQ(outcome.released, 32);
    std::vector<UINT_PTR> newest;
    for (UINT_PTR v = 40; v > 8; --v) newest.push_back(v);
    EXPECT_EQ(Closed(), newest);
}

// A close that faults: the guard takes the fault, the value is still the owner's and is
// released once more after the unwind; a release that faults again is given up.
int g_closeFaultsLeft = 0;
struct FaultingCloseFn {
    void operator()(UINT_PTR value) const noexcept {
        if (g_closeFaultsLeft > 0) {
            --g_closeFaultsLeft;
            WriteToNoAccessPage();
        }
        Closed().push_back(value);
    }
};
using faulting_owner = released_on_fault<tavuron::unique_any<UINT_PTR, FaultingCloseFn>>;

TEST(ExceptionGuard, FaultInsideACloseIsContained) {
    for (const int faults : {1, 2}) {
        SCOPED_TRACE(std::to_string(faults) + " faulting closes");
        Closed().clear();
        g_closeFaultsLeft = faults;
        const GuardOutcome outcome = CallWithFaultGuard([](void*) { faulting_owner owner(9); }, nullptr);
        EXPECT_EQ(outcome.code, kAccessViolation);
        EXPECT_EQ(outcome.released, faults == 1 ? 1 : 0);
        EXPECT_EQ(Closed(), faults == 1 ? std::vector<UINT_PTR>{9} : std::vector<UINT_PTR>{});
    }
    g_closeFaultsLeft = 0;
}

struct RegCloseKeyFn {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
using guarded_key = released_on_fault<tavuron::unique_any<HKEY, RegCloseKeyFn>>;
using guarded_handle = released_on_fault<tavuron::unique_handle>;

TEST(ExceptionGuard, RealHandlesAndKeysOfAbandonedFramesAreClosed) {
    struct Held {
        HANDLE event = nullptr;
        HKEY key = nullptr;
    } held;
    const std::optional<size_t> before = testsupport::KernelHandleCount();
    const GuardOutcome outcome = CallWithFaultGuard(
        [](void* h) {
            guarded_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            guarded_key key;
            ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
            static_cast<Held*>(h)->event = event.get();
            static_cast<Held*>(h)->key = key.get();
            WriteToNoAccessPage();
        },
        &held);
    EXPECT_EQ(outcome.code, kAccessViolation);
    EXPECT_EQ(outcome.released, 2);
    DWORD flags = 0;
    EXPECT_FALSE(::GetHandleInformation(held.event, &flags)) << "the event was left open";
    const std::optional<size_t> after = testsupport::KernelHandleCount();
    ASSERT_TRUE(before && after) << "the handle count gave no figure";
    EXPECT_EQ(*after, *before);
}

// ---- the co-installer's chain ----------------------------------------------------------

class FaultInChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(IsProcessRunning(L"TavuronAIApp.exe"))
            << "a wizard process already runs in this prefix; the chain would stop before the fault";
    }
    CompanionKey key_;  // nothing installed
    FakeSystemCalls fake_;
};

TEST_F(FaultInChain, WhileImpersonatingEndsImpersonationAndReleasesEverything) {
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
    // The environment block belonged to the abandoned frame.
    EXPECT_EQ(fake_.environmentBuilt, 1);
    EXPECT_EQ(fake_.destroyEnvironment, 1) << "the environment block was left behind";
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
