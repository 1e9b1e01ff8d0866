#include "runtime/WorkerThread.h"

#include <chrono>

CompletionHandle::CompletionHandle(std::future<void>&& run) noexcept : run_(std::move(run)) {}

CompletionHandle& CompletionHandle::operator=(CompletionHandle&& other) noexcept {
    if (this != &other) {
        // Release ours (waiting for a run still going) before taking the other one.
        run_ = std::future<void>();
        run_ = std::move(other.run_);
    }
    return *this;
}

bool CompletionHandle::HoldsRun() const noexcept { return run_.valid(); }

void CompletionHandle::RequireRun() const {
    if (!run_.valid()) throw std::future_error(std::future_errc::no_state);
}

bool CompletionHandle::IsFinished() const {
    RequireRun();
    return run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void CompletionHandle::Wait() const {
    RequireRun();
    run_.wait();
}

void CompletionHandle::Join() {
    RequireRun();
    run_.get();
}
