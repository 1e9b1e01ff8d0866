#include "wizard/installer/FakeDownloadManager.h"

#include "wizard/installer/ScratchFolder.h"

namespace installertest {

FakeDownloadManager::~FakeDownloadManager() { JoinFired(); }

void FakeDownloadManager::BeginRun(const std::function<bool()>& cancelled) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startedAtLastBeginRun = static_cast<int>(started_.size());
    }
    ++beginRunCalls;
    if (beginRunScript) beginRunScript(cancelled);
}

void FakeDownloadManager::StartDownload(const std::string& serverPath, const std::string& localFile,
                                        const DownloadCallbacks& callbacks, std::int64_t& id) {
    Begin(StartedDownload{serverPath, localFile, callbacks, -1, std::nullopt}, id);
}

void FakeDownloadManager::StartResumableDownload(const std::string& serverPath, const std::string& localFile,
                                                 const DownloadCallbacks& callbacks, std::int64_t& id,
                                                 ResumeMode mode) {
    Begin(StartedDownload{serverPath, localFile, callbacks, -1, mode}, id);
}

void FakeDownloadManager::Begin(StartedDownload download, std::int64_t& id) {
    if (assignIds) {
        id = nextId_;
        nextId_ += 3;
        download.id = id;
    }
    size_t index;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        index = started_.size();
        started_.push_back(download);
    }
    if (index < scripts.size() && scripts[index]) scripts[index](download);
}

void FakeDownloadManager::StopDownload(std::int64_t) { ++stopDownloadCalls; }

void FakeDownloadManager::PostProcess() {
    const int index = postProcessCalls++;
    if (index < static_cast<int>(postProcessScripts.size()) && postProcessScripts[static_cast<size_t>(index)]) {
        postProcessScripts[static_cast<size_t>(index)]();
    }
}

void FakeDownloadManager::StopAll() {
    if (stopAllDelay.count() > 0) std::this_thread::sleep_for(stopAllDelay);
    JoinFired();
    ++stopAllCalls;
}

void FakeDownloadManager::FireLater(std::function<void()> action) {
    std::lock_guard<std::mutex> guard(mutex_);
    fired_.emplace_back(std::move(action));
}

void FakeDownloadManager::JoinFired() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        threads.swap(fired_);
    }
    for (std::thread& thread : threads) thread.join();
}

std::vector<StartedDownload> FakeDownloadManager::Started() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return started_;
}

StartedDownload FakeDownloadManager::Last() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return started_.empty() ? StartedDownload{} : started_.back();
}

void WriteDownloadedFile(const std::string& localFile, const std::string& bytes) {
    WriteBytes(Wide(localFile), bytes);
}

}  // namespace installertest
