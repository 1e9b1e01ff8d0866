#include "download/DownloadManager.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <chrono>
#include <thread>

#include "server/UpdateServer.h"
#include "support/DebugCapture.h"
#include "wizard/download/TransferRecorder.h"

using namespace downloadtest;
using namespace std::chrono_literals;

namespace {

std::string Name(const std::string& name) {
    return "download_manager_tests-" + RunToken() + "-" + name;
}

// PostProcess until the transfer is gone (its run sets idle just after the last callback).
bool PostProcessUntilRemoved(NX::ITavuronDownloadManager& manager, std::int64_t id) {
    for (int i = 0; i < 100; ++i) {
        manager.PostProcess();
        if (TransferRegistry::Instance().transfers.count(id) == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartLoggingOnce();
        folder = MakeScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        manager = DownloadManagerFactory(false);
        ASSERT_TRUE(manager);
    }
    void TearDown() override {
        if (manager) {
            manager->StopAll();
            manager->PostProcess();
        }
    }
    std::string File(const std::string& name) const { return (folder / name).u8string(); }

    std::filesystem::path folder;
    TransferRecorder recorder;
    std::shared_ptr<NX::ITavuronDownloadManager> manager;
};

}  // namespace

// Declared first: ids are per process, so this must be the process's first download.
TEST_F(DownloadManagerTest, IdsCountFromZeroSkippingExplicitOnesInUse) {
    testserver::PutFile(Name("id.bin"), "id");
    std::int64_t explicitId = 2;
    manager->StartDownload("upload/" + Name("id.bin"), File("explicit.bin"), recorder.Callbacks(), explicitId);
    EXPECT_EQ(explicitId, 2);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        std::int64_t id = -1;
        manager->StartDownload("upload/" + Name("id.bin"), File("auto" + std::to_string(i) + ".bin"),
                               recorder.Callbacks(), id);
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 3}));
    // A second download on an existing id queues behind the first on that transfer.
    manager->StartDownload("upload/" + Name("id.bin"), File("explicit2.bin"), recorder.Callbacks(), explicitId);
    ASSERT_TRUE(recorder.WaitFor(5));
    std::vector<std::int64_t> seen;
    for (const Event& e : recorder.Events()) {
        EXPECT_EQ(e.outcome, Outcome::Completed) << e.message;
        EXPECT_NE(e.threadId, ::GetCurrentThreadId());
        seen.push_back(e.id);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 2);
    EXPECT_EQ(ReadAll(folder / "explicit2.bin"), "id");

    // Reuse hands out the same instance; a new one replaces it.
    EXPECT_EQ(DownloadManagerFactory(true), manager);
    auto replaced = DownloadManagerFactory(false);
    EXPECT_NE(replaced, manager);
    EXPECT_EQ(DownloadManagerFactory(true), replaced);
}

TEST_F(DownloadManagerTest, RequestsBaseAddressSlashServerPathAndLogs) {
    testserver::PutFile(Name("ok.bin"), "payload");
    testsupport::DebugCapture debug;
    std::int64_t id = -1;
    manager->StartDownload("upload/" + Name("ok.bin"), File("ok.bin"), recorder.Callbacks(), id);
    std::int64_t rootId = -1;
    const size_t rootRequestsBefore = testserver::RequestsFor("/").size();
    manager->StartDownload("", File("root.bin"), recorder.Callbacks(), rootId);
    ASSERT_TRUE(recorder.WaitFor(2));
    for (const Event& e : recorder.Events()) EXPECT_EQ(e.outcome, Outcome::Completed) << e.message;
    EXPECT_EQ(ReadAll(folder / "ok.bin"), "payload");
    EXPECT_GT(testserver::RequestsFor("/").size(), rootRequestsBefore);

    const std::wstring base = WideFromUtf8(std::string(UpdateServerBaseUrl));
    EXPECT_TRUE(debug.Contains(L"Started https downloading of " + base + L"/upload/" + WideFromUtf8(Name("ok.bin")) +
                               L", id=" + std::to_wstring(id)));
    EXPECT_TRUE(debug.Contains(L"Start https downloading of upload/" + WideFromUtf8(Name("ok.bin")) +
                               L", localFileName: "));
    EXPECT_TRUE(debug.Contains(L", input id=-1"));
}

TEST_F(DownloadManagerTest, PostProcessReleasesOnlyFinishedTransfers) {
    {
        // Nothing registered: both only log.
        testsupport::DebugCapture debug;
        ASSERT_TRUE(TransferRegistry::Instance().transfers.empty());
        manager->PostProcess();
        manager->StopAll();
        EXPECT_TRUE(debug.Contains(L"https download manager postprocessing"));
        EXPECT_TRUE(debug.Contains(L"Stop all requested"));
    }
    testserver::PutFile(Name("quick.bin"), "quick");
    const std::string stalled = "upload/" + Name("stall-post.bin") + "?behaviour=stall";
    std::int64_t slowId = -1;
    const auto started = std::chrono::steady_clock::now();
    manager->StartDownload(stalled, File("slow.bin"), recorder.Callbacks(), slowId);
    // A transfer that has not begun yet is not finished: this must neither remove nor wait for it.
    manager->PostProcess();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(TransferRegistry::Instance().transfers.count(slowId), 1u);

    std::int64_t quickId = -1;
    manager->StartDownload("upload/" + Name("quick.bin"), File("quick.bin"), recorder.Callbacks(), quickId);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Events()[0].id, quickId);
    EXPECT_TRUE(PostProcessUntilRemoved(*manager, quickId));
    EXPECT_EQ(TransferRegistry::Instance().transfers.count(slowId), 1u);

    ASSERT_TRUE(testserver::WaitForRequest("/" + stalled));
    manager->StopAll();
    manager->PostProcess();
    EXPECT_TRUE(TransferRegistry::Instance().transfers.empty());
    ASSERT_EQ(recorder.Count(), 2u);
    EXPECT_EQ(recorder.Events()[1].code, 42);
}

TEST_F(DownloadManagerTest, StopDownloadEndsCurrentInStoppedAndQueuedStillRuns) {
    testserver::PutFile(Name("after.bin"), "after");
    testsupport::DebugCapture debug;
    manager->StopDownload(12345);  // no such transfer: only logged
    EXPECT_TRUE(debug.Contains(L"https downloading of id 12345 requested to stop"));

    const std::string stalled = "upload/" + Name("stall-stop.bin") + "?behaviour=stall";
    std::int64_t id = -1;
    manager->StartDownload(stalled, File("stopped.bin"), recorder.Callbacks(), id);
    manager->StartDownload("upload/" + Name("after.bin"), File("after.bin"), recorder.Callbacks(), id);
    ASSERT_TRUE(testserver::WaitForRequest("/" + stalled));
    manager->StopDownload(id);
    ASSERT_TRUE(recorder.WaitFor(2, 30s));
    const auto events = recorder.Events();
    EXPECT_EQ(events[0].outcome, Outcome::Stopped);
    EXPECT_EQ(events[0].id, id);
    EXPECT_EQ(events[1].outcome, Outcome::Completed);
    EXPECT_EQ(ReadAll(folder / "after.bin"), "after");
}

TEST_F(DownloadManagerTest, StopAllFailsRunningDropsQueuedAndThenStaysSilent) {
    testserver::PutFile(Name("done.bin"), "done");
    std::int64_t doneId = -1;
    manager->StartDownload("upload/" + Name("done.bin"), File("done.bin"), recorder.Callbacks(), doneId);
    ASSERT_TRUE(recorder.WaitFor(1));

    const std::string stallA = "upload/" + Name("stall-a.bin") + "?behaviour=stall";
    const std::string stallB = "upload/" + Name("stall-b.bin") + "?behaviour=stall";
    std::int64_t a = -1;
    std::int64_t b = -1;
    manager->StartDownload(stallA, File("a.bin"), recorder.Callbacks(), a);
    manager->StartDownload(stallB, File("b.bin"), recorder.Callbacks(), b);
    manager->StartDownload("upload/" + Name("queued.bin"), File("queued.bin"), recorder.Callbacks(), b);
    ASSERT_TRUE(testserver::WaitForRequest("/" + stallA));
    ASSERT_TRUE(testserver::WaitForRequest("/" + stallB));

    const auto started = std::chrono::steady_clock::now();
    manager->StopAll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    auto events = recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, doneId);  // not reported again
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(events[i].outcome, Outcome::Failed);
        EXPECT_EQ(events[i].code, 42);
        EXPECT_EQ(events[i].message, "curl_easy_perform error, res = 42");
    }
    // StopAll returns once every run has ended: with no run left nothing can report or
    // send a request any more, so what was counted now is final.
    for (auto& [transferId, transfer] : TransferRegistry::Instance().transfers)
        EXPECT_TRUE(transfer.IsIdle()) << "the run of transfer " << transferId << " was still there after StopAll";
    EXPECT_EQ(recorder.Count(), 3u) << "a callback arrived after StopAll returned";
    EXPECT_TRUE(testserver::RequestsFor("/upload/" + Name("queued.bin")).empty());

    // A stopped transfer refuses further downloads, with a report instead of silence.
    manager->StartDownload("upload/" + Name("done.bin"), File("late.bin"), recorder.Callbacks(), a);
    ASSERT_TRUE(recorder.WaitFor(4, 10s));
    events = recorder.Events();
    EXPECT_EQ(events[3].id, a);
    EXPECT_EQ(events[3].code, 42);
    EXPECT_NE(events[3].threadId, ::GetCurrentThreadId());
}

// A throwing progress callback must not wedge its transfer: the download ends with a
// report, a second download on the same id completes, and PostProcess releases the
// transfer, handing the callback's failure to its caller.
TEST_F(DownloadManagerTest, ThrowingProgressLeavesTransferReusableAndReleasable) {
    testserver::PutFile(Name("throwing.bin"), Pattern(200000));
    DownloadCallbacks throwing = recorder.Callbacks();
    throwing.onProgress = [](std::int64_t, std::int64_t) { throw std::runtime_error("progress callback failed"); };
    std::int64_t id = -1;
    manager->StartDownload("upload/" + Name("throwing.bin"), File("first.bin"), throwing, id);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Events()[0].outcome, Outcome::Failed);
    EXPECT_EQ(recorder.Events()[0].code, 42);

    const std::int64_t firstId = id;
    manager->StartDownload("upload/" + Name("throwing.bin"), File("second.bin"), recorder.Callbacks(), id);
    EXPECT_EQ(id, firstId);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Events()[1].outcome, Outcome::Completed) << recorder.Events()[1].message;
    EXPECT_TRUE(ReadAll(folder / "second.bin") == Pattern(200000));

    int failures = 0;
    for (int i = 0; i < 100 && TransferRegistry::Instance().transfers.count(id) != 0; ++i) {
        try {
            manager->PostProcess();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "progress callback failed");
            ++failures;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(TransferRegistry::Instance().transfers.count(id), 0u) << "PostProcess did not release the transfer";
    EXPECT_EQ(failures, 1);
}
