// One libcurl easy handle per transfer, carrying out queued HTTPS requests one at a
// time on a background run of its own, and the UTF-8 / UTF-16 helpers.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "UniqueAny.h"
#include "runtime/WorkerThread.h"

namespace tavuron {
struct CurlEasyCleanupFn {
    void operator()(CURL* handle) const noexcept { ::curl_easy_cleanup(handle); }
};
struct CurlSlistFreeFn {
    void operator()(curl_slist* list) const noexcept { ::curl_slist_free_all(list); }
};
struct CurlFormFreeFn {
    void operator()(curl_httppost* form) const noexcept;  // out of line: the form API is deprecated
};
using unique_curl = unique_any<CURL*, CurlEasyCleanupFn>;
using unique_curl_slist = unique_any<curl_slist*, CurlSlistFreeFn>;
using unique_curl_form = unique_any<curl_httppost*, CurlFormFreeFn>;
}  // namespace tavuron

// Outcome callbacks of one to-file download; all run on the transfer's background run.
struct DownloadCallbacks {
    std::function<void(std::int64_t id, std::int64_t elapsedMs)> onCompleted;
    std::function<void(std::int64_t id, std::int64_t elapsedMs)> onStopped;
    // message is valid only during the call
    std::function<void(std::int32_t code, std::int64_t id, std::int64_t elapsedMs, const char* message)> onFailed;
    std::function<void(std::int64_t id, std::int64_t percent)> onProgress;
    std::function<void()> onNotify;  // carried along, never invoked here
};

struct MemoryCallbacks {
    std::function<void(const std::string& reply)> onReply;
    std::function<void(const std::string& message)> onMemoryError;
};

struct TransferRequest {
    std::int64_t id = 0;
    std::string url;                                             // UTF-8
    std::vector<std::string> headers;                            // in-memory only
    std::vector<std::pair<std::string, std::string>> formFiles;  // in-memory only: (field, path)
    std::string postData;                                        // in-memory only
    std::string localFile;                                       // to-file: full path, UTF-8
    MemoryCallbacks memoryCallbacks;
    DownloadCallbacks downloadCallbacks;
    bool toFile = false;
};

class HttpsTransfer {
public:
    using EasyInitFn = CURL* (*)();

    HttpsTransfer();
    // Lets tests stand in for curl_easy_init (which cannot be made to fail here).
    explicit HttpsTransfer(EasyInitFn easyInit);
    // Aborts the current request, waits for the run (which still carries out queued
    // requests); a failure raised by the run ends the process.
    ~HttpsTransfer();

    HttpsTransfer(const HttpsTransfer&) = delete;
    HttpsTransfer& operator=(const HttpsTransfer&) = delete;

    // Appends a copy; starts a run when none is active. Every outcome arrives on the run.
    void Enqueue(const TransferRequest& request);

    // The download manager reads `idle` under `mutex`, sets the three flags and joins `run`.
    bool idle = true;  // no run active or about to start
    std::ofstream outputFile;
    std::string replyBuffer;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> shutdown{false};
    CompletionHandle run;
    tavuron::unique_curl curlHandle;
    std::deque<TransferRequest> queue;
    TransferRequest current;
    std::mutex mutex;

private:
    friend int ReportProgress(void*, double, double, double, double);
    friend std::size_t WriteToTarget(char*, std::size_t, std::size_t, void*);

    void TransferLoop();
    void CarryOutCurrent();

    // Write buffer of outputFile: libcurl hands over 16 KiB pieces, and one file write per
    // piece costs a third of the throughput. Allocated with the first to-file request.
    std::vector<char> fileBuffer_;
    void ReportFailure(std::int32_t code, std::int64_t elapsedMs, const std::string& message);
    void ReportQueuedWithoutHandle(std::unique_lock<std::mutex>& lock);
    void ReportRefused(std::unique_lock<std::mutex>& lock);

    // Requests enqueued after `shutdown` was set; each ends in a failure report.
    std::deque<TransferRequest> refused_;
    // A failure raised by a callback inside libcurl, re-raised on the run once libcurl returned.
    std::exception_ptr callbackFailure_;
};

// libcurl progress callback (double form); the user pointer is the HttpsTransfer.
int ReportProgress(void* transfer, double downloadTotal, double downloadNow, double uploadTotal,
                   double uploadNow);
// libcurl write callback; the user pointer is the HttpsTransfer.
std::size_t WriteToTarget(char* data, std::size_t size, std::size_t count, void* transfer);

// Empty input, or a failing conversion, gives an empty result.
std::string Utf8FromWide(const wchar_t* text);
std::string Utf8FromWide(const std::wstring& text);
std::wstring WideFromUtf8(const char* text);
std::wstring WideFromUtf8(const std::string& text);
