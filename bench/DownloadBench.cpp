// Downloads one address to one file through HttpsTransfer, as the wizard downloads its
// installer, and reports the transfer time and this process's peak working set.
//   bench_download.exe URL LOCAL_FILE [PROXY]
// PROXY (host:port) is handed over as a proxy setting of the person's Windows would be.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "download/HttpsTransfer.h"
#include "download/SystemProxy.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 4) bench::Fail("usage: bench_download URL LOCAL_FILE [PROXY]");
    const SIZE_T peakBefore = bench::PeakWorkingSet(::GetCurrentProcess());

    struct Outcome {
        int code = 0;  // 0 completed, else the failure code (or -2 for a stop)
        std::int64_t elapsedMs = 0;
        std::string message;
    };
    std::promise<Outcome> done;
    std::int64_t progressCalls = 0;

    TransferRequest request;
    request.id = 1;
    request.url = bench::Narrow(argv[1]);
    request.localFile = bench::Narrow(argv[2]);
    request.toFile = true;
    if (argc == 4)
        request.proxy = std::make_shared<ProxyRoute>(ProxyRoute::Source::Manual,
                                                     std::vector<std::string>{"http://" + bench::Narrow(argv[3])});
    request.downloadCallbacks.onCompleted = [&](std::int64_t, std::int64_t ms) { done.set_value({0, ms, {}}); };
    request.downloadCallbacks.onStopped = [&](std::int64_t, std::int64_t ms) { done.set_value({-2, ms, "stopped"}); };
    request.downloadCallbacks.onFailed = [&](std::int32_t code, std::int64_t, std::int64_t ms, const char* text) {
        done.set_value({code, ms, text ? text : ""});
    };
    request.downloadCallbacks.onProgress = [&](std::int64_t, std::int64_t) { ++progressCalls; };
    request.downloadCallbacks.onNotify = [] {};

    Outcome outcome;
    {
        HttpsTransfer transfer;
        std::future<Outcome> result = done.get_future();
        transfer.Enqueue(request);
        if (result.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
            bench::Fail("download did not end within 10 minutes");
        outcome = result.get();
    }  // the transfer's run is joined here
    const SIZE_T peakAfter = bench::PeakWorkingSet(::GetCurrentProcess());
    if (outcome.code != 0) bench::Fail("download failed: %d %s", outcome.code, outcome.message.c_str());

    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(argv[2], GetFileExInfoStandard, &data)) bench::Fail("downloaded file is missing");
    const unsigned long long bytes = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    bench::Result("side=transfer bytes=%llu seconds=%.3f peak_ws_before=%llu peak_ws=%llu progress_calls=%lld", bytes,
                  static_cast<double>(outcome.elapsedMs) / 1000.0, static_cast<unsigned long long>(peakBefore),
                  static_cast<unsigned long long>(peakAfter), static_cast<long long>(progressCalls));
    return 0;
}
