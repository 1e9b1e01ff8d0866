// The installer workflow's door to the network: transfer ids, one HttpsTransfer per id
// in a process-wide registry, downloads below the update server's base address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "download/HttpsTransfer.h"
#include "download/SystemProxy.h"

// Base address of the update server (https, no trailing "/"), fixed at build time.
extern const char UpdateServerBaseUrl[];

// Every transfer not yet released, by id. One per process, created with the first
// manager, destroyed at exit after aborting and waiting for every transfer.
class TransferRegistry {
public:
    // Created on first use.
    static TransferRegistry& Instance();

    // libcurl's global initialisation, once, before the first transfer: it loads Winsock and
    // the TLS provider, which a wizard that is only shown never needs.
    void PrepareLibrary();

    TransferRegistry(const TransferRegistry&) = delete;
    TransferRegistry& operator=(const TransferRegistry&) = delete;

    std::map<std::int64_t, HttpsTransfer> transfers;  // nodes never move
    std::int64_t nextId = 0;                           // only grows

private:
    TransferRegistry() = default;
    ~TransferRegistry();

    std::once_flag libraryOnce;
    bool libraryReady = false;
};

namespace NX {

class ITavuronDownloadManager {
public:
    virtual ~ITavuronDownloadManager() = default;
    virtual void Attach() {}
    virtual void Detach() {}
    // Queues a download of baseAddress + "/" + serverPath into localFile (full path,
    // UTF-8). id -1 asks for a new id, stored before any work is queued. Outcomes arrive
    // only through the callbacks, on the transfer's background run.
    virtual void StartDownload(const std::string& serverPath, const std::string& localFile,
                               const DownloadCallbacks& callbacks, std::int64_t& id) = 0;
    // The current request of that transfer ends in onStopped; queued ones still run.
    virtual void StopDownload(std::int64_t id) = 0;
    // Releases the transfers that have nothing left to do.
    virtual void PostProcess() = 0;
    // Aborts every transfer and waits for them; afterwards no callback arrives.
    virtual void StopAll() = 0;
    // As StartDownload, but the file is written through its partial file (see ResumeMode),
    // so that a cut download can be finished by a later one. A manager that cannot
    // resume downloads the whole file.
    virtual void StartResumableDownload(const std::string& serverPath, const std::string& localFile,
                                        const DownloadCallbacks& callbacks, std::int64_t& id, ResumeMode) {
        StartDownload(serverPath, localFile, callbacks, id);
    }
    // A run begins: the proxy Windows uses for the update server is looked up now, on the
    // caller's thread, once for the run's downloads. `cancelled` ends the lookup early.
    // Without this call the first download of a run looks it up.
    virtual void BeginRun(const std::function<bool()>& /*cancelled*/) {}

protected:
    ITavuronDownloadManager() = default;
    ITavuronDownloadManager(const ITavuronDownloadManager&) = default;
    ITavuronDownloadManager& operator=(const ITavuronDownloadManager&) = default;
};

// Not thread-safe: all operations must come from one thread at a time, never from a callback.
class TavuronHttpsDownloadManager : public ITavuronDownloadManager {
public:
    // The proxy lookup waits no longer than a transfer's own low-speed rule lets a silent
    // server keep it.
    static constexpr std::chrono::milliseconds ProxyLookupLimit{20000};

    TavuronHttpsDownloadManager(TransferRegistry* registry, std::string baseAddress,
                                const ProxyFunctions& proxyFunctions = SystemProxyFunctions(),
                                std::chrono::milliseconds proxyLookupLimit = ProxyLookupLimit);
    ~TavuronHttpsDownloadManager() override = default;

    void StartDownload(const std::string& serverPath, const std::string& localFile,
                       const DownloadCallbacks& callbacks, std::int64_t& id) override;
    void StopDownload(std::int64_t id) override;
    void PostProcess() override;
    void StopAll() override;
    void StartResumableDownload(const std::string& serverPath, const std::string& localFile,
                                const DownloadCallbacks& callbacks, std::int64_t& id, ResumeMode mode) override;
    void BeginRun(const std::function<bool()>& cancelled) override;

private:
    void Queue(const std::string& serverPath, const std::string& localFile, const DownloadCallbacks& callbacks,
               std::int64_t& id, ResumeMode mode);

    TransferRegistry* registry;
    std::string baseAddress;
    const ProxyFunctions proxyFunctions;
    const std::chrono::milliseconds proxyLookupLimit;
    // This run's route; looked up by its first download, forgotten by StopAll.
    std::shared_ptr<ProxyRoute> route;
};

}  // namespace NX

// reuse false: a new manager on UpdateServerBaseUrl becomes the process-wide instance.
// Returns the process-wide instance (empty when reuse is true and none was ever made).
std::shared_ptr<NX::ITavuronDownloadManager> DownloadManagerFactory(bool reuse);
