// A transfer stopped while its name lookup hangs, against a resolver that never answers
// (set up around this program by silent-resolver.sh).
#include "download/HttpsTransfer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "wizard/download/TransferRecorder.h"

using namespace downloadtest;
using namespace std::chrono_literals;

namespace {

std::wstring WinePath(const char* unixPath) {
    std::wstring path = L"Z:";
    for (const char* p = unixPath; *p; ++p) path += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
    return path;
}

// True once the resolver has received a query naming the host's first label.
bool ResolverAsked(const std::string& label, std::chrono::milliseconds timeout) {
    const std::wstring queries = WinePath(std::getenv("TAVURON_SILENT_RESOLVER_QUERIES"));
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (ReadAll(queries).find(label) != std::string::npos) return true;
        ::Sleep(20);
    }
    return false;
}

TEST(SlowNameLookup, StoppingDuringTheLookupEndsAtOnceWithTheAbort) {
    const char* host = std::getenv("TAVURON_SILENT_RESOLVER_HOST");
    if (!host || !std::getenv("TAVURON_SILENT_RESOLVER_QUERIES"))
        GTEST_SKIP() << "needs the silent resolver of silent-resolver.sh (a private mount namespace and port 53)";
    const std::filesystem::path folder = MakeScratchFolder("SlowNameLookup");

    struct Way {
        const char* name;
        const char* label;  // a host of its own, so an earlier way's query cannot stand in
        bool shutdown;      // StopAll's flags, then the destructor; or the destructor alone
    };
    for (const Way way : {Way{"destructor", "bydestructor", false}, Way{"shutdown then destructor", "byshutdown", true}}) {
        SCOPED_TRACE(way.name);
        const std::string name = std::string(way.label) + "." + host;
        TransferRecorder recorder;
        auto transfer = std::make_unique<HttpsTransfer>();
        TransferRequest request;
        request.id = 7;
        request.url = "https://" + name + "/upload/sw_updates_v1.xml";
        request.localFile = (folder / "manifest.xml").u8string();
        request.toFile = true;
        request.downloadCallbacks = recorder.Callbacks();
        transfer->Enqueue(request);
        ASSERT_TRUE(ResolverAsked(way.label, 30s)) << "the lookup never reached the resolver";

        const auto stopping = std::chrono::steady_clock::now();
        if (way.shutdown) {
            transfer->shutdown = true;
            transfer->abortRequested = true;
        }
        transfer.reset();
        const auto took = std::chrono::steady_clock::now() - stopping;
        EXPECT_LT(took, 3s) << "the stop waited for the lookup ("
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms)";
        const auto events = recorder.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].outcome, Outcome::Failed);
        EXPECT_EQ(events[0].code, 42) << "the lookup had already ended: " << events[0].message;
    }
}

}  // namespace
