// Download manager stand-in: assigns ids, runs a scripted reaction to each download
// and counts every call. Callbacks it fires later run on threads it joins in StopAll,
// so that nothing calls back once StopAll has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadManager.h"

namespace installertest {

struct StartedDownload {
    std::string serverPath;
    std::string localFile;
    DownloadCallbacks callbacks;
    std::int64_t id = -1;
    std::optional<ResumeMode> resume;  // none: StartDownload
};

class FakeDownloadManager : public NX::ITavuronDownloadManager {
public:
    // Runs on the caller's thread inside StartDownload, after the id was stored.
    using StartScript = std::function<void(StartedDownload&)>;

    ~FakeDownloadManager() override;

    void StartDownload(const std::string& serverPath, const std::string& localFile,
                       const DownloadCallbacks& callbacks, std::int64_t& id) override;
    void StopDownload(std::int64_t id) override;
    void PostProcess() override;
    void StopAll() override;
    void StartResumableDownload(const std::string& serverPath, const std::string& localFile,
                                const DownloadCallbacks& callbacks, std::int64_t& id, ResumeMode mode) override;
    void Detach() override { ++detachCalls; }
    // Counts, notes how many downloads had started by then, and runs beginRunScript.
    void BeginRun(const std::function<bool()>& cancelled) override;

    // Fires from a thread of its own, as a transfer would.
    void FireLater(std::function<void()> action);

    // Script for the n-th StartDownload (0-based); downloads without one only get an id.
    std::vector<StartScript> scripts;
    bool assignIds = true;
    // Runs inside the n-th PostProcess (under the controller's lock: use FireLater).
    std::vector<std::function<void()>> postProcessScripts;
    std::chrono::milliseconds stopAllDelay{0};
    // Runs inside BeginRun on the caller's thread, as a proxy lookup would.
    std::function<void(const std::function<bool()>& cancelled)> beginRunScript;

    std::vector<StartedDownload> Started() const;
    StartedDownload Last() const;

    std::atomic<int> postProcessCalls{0};
    std::atomic<int> stopAllCalls{0};
    std::atomic<int> stopDownloadCalls{0};
    std::atomic<int> detachCalls{0};
    std::atomic<int> beginRunCalls{0};
    std::atomic<int> startedAtLastBeginRun{-1};

private:
    void Begin(StartedDownload download, std::int64_t& id);
    void JoinFired();

    mutable std::mutex mutex_;
    std::vector<StartedDownload> started_;
    std::vector<std::thread> fired_;
    std::int64_t nextId_ = 40;
};

// Writes bytes to a UTF-8 path, as a finished download would leave them.
void WriteDownloadedFile(const std::string& localFile, const std::string& bytes);

}  // namespace installertest
