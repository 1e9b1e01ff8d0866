#include "runtime/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Owner whose run can be held open until the test releases it.
struct GatedOwner {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};

    void Run() {
        ++calls;
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // effects just before the end must be seen
        finished = true;
    }
    void Fail() {
        ++calls;
        throw std::runtime_error("run failed");
    }
    void Quick() { ++calls; }
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void ExpectNoState(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no error raised";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::no_state));
    }
}

TEST(CompletionHandle, JoinReraisesTheRunsFailureOnlyOnce) {
    GatedOwner owner;
    CompletionHandle handle;
    ASSERT_NO_THROW(handle = StartBackgroundRun(&owner, &GatedOwner::Fail));
    handle.Wait();  // neither Wait nor IsFinished passes the failure on
    EXPECT_TRUE(handle.IsFinished());
    EXPECT_TRUE(handle.HoldsRun());

    EXPECT_THROW(handle.Join(), std::runtime_error);
    EXPECT_FALSE(handle.HoldsRun());
    ExpectNoState([&] { handle.Join(); });
    EXPECT_EQ(owner.calls, 1);
}

TEST(CompletionHandle, EmptyHandleRaisesNoState) {
    CompletionHandle empty;
    EXPECT_FALSE(empty.HoldsRun());
    ExpectNoState([&] { empty.IsFinished(); });
    ExpectNoState([&] { empty.Wait(); });
    ExpectNoState([&] { empty.Join(); });

    GatedOwner owner;
    CompletionHandle source = StartBackgroundRun(&owner, &GatedOwner::Quick);
    CompletionHandle target(std::move(source));
    EXPECT_FALSE(source.HoldsRun());
    ExpectNoState([&] { source.IsFinished(); });
    target.Join();
}

TEST(CompletionHandle, QuickRunStartsAtOnceAndIsHeldUntilJoin) {
    GatedOwner owner;
    CompletionHandle handle = StartBackgroundRun(&owner, &GatedOwner::Quick);
    // Nobody asks for the result: the run must begin on its own.
    ASSERT_TRUE(WaitFor([&] { return handle.IsFinished(); }));
    EXPECT_EQ(owner.calls, 1);
    EXPECT_TRUE(handle.HoldsRun());
    EXPECT_TRUE(handle.IsFinished());
    handle.Join();
    EXPECT_FALSE(handle.HoldsRun());
}

TEST(CompletionHandle, IsFinishedDoesNotBlockOnARunningRun) {
    GatedOwner owner;
    CompletionHandle handle = StartBackgroundRun(&owner, &GatedOwner::Run);
    ASSERT_TRUE(WaitFor([&] { return owner.started.load(); }));
    EXPECT_FALSE(handle.IsFinished());
    owner.release = true;
    handle.Wait();
    EXPECT_TRUE(owner.finished);  // every effect of the run is visible after Wait
    EXPECT_TRUE(handle.HoldsRun());
    handle.Join();
}

// Releasing the last reference of a running run, by replacing or destroying the handle,
// waits for the run to end.
TEST(CompletionHandle, ReleasingARunningRunBlocksUntilItEnds) {
    struct Case {
        const char* name;
        std::function<void(CompletionHandle&, GatedOwner&)> release;
    };
    const Case cases[] = {
        {"replace with empty", [](CompletionHandle& h, GatedOwner&) { h = CompletionHandle(); }},
        {"replace with another run",
         [](CompletionHandle& h, GatedOwner& other) {
             h = StartBackgroundRun(&other, &GatedOwner::Quick);
             EXPECT_TRUE(h.HoldsRun());
             h.Join();
             EXPECT_EQ(other.calls, 1);
         }},
        {"destroy", [](CompletionHandle& h, GatedOwner&) { CompletionHandle gone(std::move(h)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatedOwner owner;
        GatedOwner other;
        CompletionHandle handle = StartBackgroundRun(&owner, &GatedOwner::Run);
        ASSERT_TRUE(WaitFor([&] { return owner.started.load(); }));
        std::thread opener([&] {
            std::this_thread::sleep_for(200ms);
            owner.release = true;
        });
        const auto before = std::chrono::steady_clock::now();
        c.release(handle, other);
        const auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_TRUE(owner.finished);
        EXPECT_GE(waited, 150ms);
        opener.join();
    }
}

TEST(CompletionHandle, ReplacingAFinishedRunDoesNotWait) {
    GatedOwner first;
    GatedOwner second;
    CompletionHandle handle = StartBackgroundRun(&first, &GatedOwner::Fail);
    handle.Wait();
    // The old run's failure is dropped silently.
    EXPECT_NO_THROW(handle = StartBackgroundRun(&second, &GatedOwner::Quick));
    EXPECT_NO_THROW(handle.Join());
    EXPECT_EQ(second.calls, 1);
}

}  // namespace
