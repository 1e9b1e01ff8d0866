// Background runs of an owner's member function, and the handle that waits for them.
#pragma once

#include <future>
#include <utility>

// Refers to at most one background run. Releasing the last reference to a run that is
// still going blocks until it has ended, so the run never outlives its owner's wait.
class CompletionHandle {
public:
    CompletionHandle() noexcept = default;
    explicit CompletionHandle(std::future<void>&& run) noexcept;
    ~CompletionHandle() = default;  // the future's release blocks on an unfinished run

    CompletionHandle(const CompletionHandle&) = delete;
    CompletionHandle& operator=(const CompletionHandle&) = delete;
    CompletionHandle(CompletionHandle&& other) noexcept = default;
    // Releases the run held so far first (blocking while it still runs).
    CompletionHandle& operator=(CompletionHandle&& other) noexcept;

    // True until Join has taken the result.
    bool HoldsRun() const noexcept;
    // Zero-timeout wait; never raises the run's failure. No run: std::future_error(no_state).
    bool IsFinished() const;
    // Blocks until the run has ended; the result stays untaken. No run: std::future_error(no_state).
    void Wait() const;
    // Blocks until the run has ended, takes the result and re-raises the run's failure.
    // No run (or already joined): std::future_error(no_state).
    void Join();

private:
    void RequireRun() const;

    std::future<void> run_;
};

// Starts (owner->*member)() on a thread of its own at once. Raises std::system_error when
// no thread can be created; no run exists then. The owner must outlive the run.
template <typename Owner>
CompletionHandle StartBackgroundRun(Owner* owner, void (Owner::*member)()) {
    return CompletionHandle(std::async(std::launch::async, member, owner));
}
