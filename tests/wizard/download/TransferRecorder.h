// Records download callbacks for tests and lets them wait for outcomes.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "download/HttpsTransfer.h"
#include "runtime/LogManager.h"

namespace downloadtest {

// Only these five outcomes become events. Progress, notify and resume callbacks are kept apart or
// dropped, so they never satisfy WaitFor.
enum class Outcome { Completed, Stopped, Failed, Reply, MemoryError };

// Fields that a callback does not supply keep their defaults: code is set only for Failed, and a
// Reply or MemoryError has zero for id and elapsedMs.
struct Event {
    Outcome outcome;
    std::int32_t code = 0;
    std::int64_t id = 0;
    std::int64_t elapsedMs = 0;
    std::string message;
    DWORD threadId = 0;
};

class TransferRecorder {
public:
    // The lambdas capture this, so the recorder must stay at the same address and outlive every
    // call made through the returned struct.
    DownloadCallbacks Callbacks() {
        DownloadCallbacks c;
        c.onCompleted = [this](std::int64_t id, std::int64_t ms) { Add({Outcome::Completed, 0, id, ms, {}}); };
        c.onStopped = [this](std::int64_t id, std::int64_t ms) { Add({Outcome::Stopped, 0, id, ms, {}}); };
        c.onFailed = [this](std::int32_t code, std::int64_t id, std::int64_t ms, const char* message) {
            // Building a std::string from a null pointer is undefined, so null gets a marker that
            // also tells it from an empty message.
            Add({Outcome::Failed, code, id, ms, message ? message : "(null)"});
        };
        c.onProgress = [this](std::int64_t id, std::int64_t percent) {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.push_back({id, percent});
            // Pushed under the same lock as the percentage, so index i here and in progress_
            // describe the same call.
            progressThreads_.push_back(::GetCurrentThreadId());
        };
        c.onNotify = [] {};
        c.onResumed = [this](std::int64_t, std::int64_t offset) {
            std::lock_guard<std::mutex> lock(mutex_);
            resumedFrom_.push_back(offset);
        };
        return c;
    }

    MemoryCallbacks Memory() {
        MemoryCallbacks m;
        m.onReply = [this](const std::string& reply) { Add({Outcome::Reply, 0, 0, 0, reply}); };
        m.onMemoryError = [this](const std::string& message) { Add({Outcome::MemoryError, 0, 0, 0, message}); };
        return m;
    }

    // True when at least `count` outcomes arrived within the time.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // The wait releases the mutex so that Add can run. The predicate also covers outcomes that
        // arrived before the call. The count is cumulative: after WaitFor(1), the next outcome
        // needs WaitFor(2).
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so a test can walk it while callbacks still arrive.
        return events_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    std::vector<std::int64_t> Percents(std::int64_t id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::int64_t> out;
        for (const auto& p : progress_)
            if (p.first == id) out.push_back(p.second);
        return out;
    }
    // Offsets that onResumed reported, in order.
    std::vector<std::int64_t> ResumedFrom() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return resumedFrom_;
    }
    std::vector<DWORD> ProgressThreads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progressThreads_;
    }

private:
    void Add(Event e) {
        // Add runs directly inside the callback, so this is the thread that the callback was
        // delivered on.
        e.threadId = ::GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
    std::vector<DWORD> progressThreads_;
    std::vector<std::int64_t> resumedFrom_;
};

inline std::string ReadAll(const std::filesystem::path& path) {
    // Binary mode keeps line endings and control bytes as stored. A file that cannot be opened
    // gives an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder below the temporary folder whose name is not ASCII, as a user's may be.
inline std::filesystem::path MakeScratchFolder(const std::string& testName) {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, temp);
    const std::filesystem::path folder = std::filesystem::path(temp) /
                                         (L"dl-" + std::to_wstring(::GetCurrentProcessId())) /
                                         std::filesystem::u8path("J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC") /
                                         std::filesystem::u8path(testName);
    // Removal errors are swallowed, but create_directories has no error argument and throws, so a
    // test does not go on without its folder.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    return folder;
}

// Distinguishes this process's server paths from those of earlier runs (Wine reuses pids).
inline const std::string& RunToken() {
    // Built once, on first use, so every caller in the process gets the same token.
    static const std::string token = [] {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(now.QuadPart);
    }();
    return token;
}

// Content of a generated body: byte i is i % 251.
inline std::string Pattern(size_t size) {
    std::string s(size, '\0');
    // 251 is prime, so the pattern does not line up with power-of-two blocks: byte 256 is 5, not
    // 0, and a block written at the wrong offset shows up.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Logging to the debugger output, so tests can capture the log lines.
inline void StartLoggingOnce() {
    // The static initialiser runs once, however many tests call this.
    static const bool started = [] {
        LogManager::SetLevel(6);
        LogManager::Instance().SetDebugOutput(true);
        LogManager::Instance().Start(L"AutoInstaller");
        return true;
    }();
    (void)started;
}

}  // namespace downloadtest
