// Own program: it leaves the manager's queue full.
#include "runtime/LogManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LogTestFiles.h"

namespace {

constexpr DWORD kQueueFull = 4403;

// A log folder that cannot be created ends the logging thread; entries then stay queued
// up to the bound, and Stop still returns.
TEST(LogManagerQueue, FullQueueRejectsEntriesAfterTheThreadHasEnded) {
    logtest::TempFolder folder(L"queue");
    const std::wstring path = folder.Path() + L"\\missing\\deeper\\test.log";
    LogManager& log = LogManager::Instance();
    log.SetDebugOutput(false);
    LogManager::SetLevel(6);
    log.SetLogFile(path, LogManager::DefaultMaxFileSize);
    ASSERT_EQ(log.Start(L""), 0u);

    LogEntry entry;
    entry.Level = LogLevel::Info;
    entry.Message = L"queued";
    ASSERT_EQ(log.Submit(entry), 0u);  // its batch makes the thread try the folder and end
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    size_t accepted = 0;
    DWORD result = 0;
    while ((result = log.Submit(entry)) == 0 && accepted <= LogManager::MaxQueuedEntries) ++accepted;
    EXPECT_EQ(result, kQueueFull);
    EXPECT_EQ(accepted, 999999u);
    EXPECT_EQ(log.Submit(entry), kQueueFull);

    const auto before = std::chrono::steady_clock::now();
    log.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(logtest::FileExists(folder.Path() + L"\\missing"));
}

}  // namespace
