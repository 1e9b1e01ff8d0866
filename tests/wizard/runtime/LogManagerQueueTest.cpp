// Own program: it leaves the manager's queue full.
#include "runtime/LogManager.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <chrono>
#include <set>

#include "LogTestFiles.h"

namespace {

std::set<DWORD> ThreadsOfThisProcess() {
    std::set<DWORD> ids;
    tavuron::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
    }
    return ids;
}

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
    const std::set<DWORD> earlier = ThreadsOfThisProcess();
    ASSERT_EQ(log.Start(L""), 0u);
    tavuron::unique_handle logging;
    for (DWORD id : ThreadsOfThisProcess()) {
        if (earlier.count(id) == 0) logging.reset(::OpenThread(SYNCHRONIZE, FALSE, id));
    }
    ASSERT_TRUE(logging) << "logging thread not found";

    LogEntry entry;
    entry.Level = LogLevel::Info;
    entry.Message = L"queued";
    ASSERT_EQ(log.Submit(entry), 0u);  // its batch makes the thread try the folder and end
    ASSERT_EQ(::WaitForSingleObject(logging.get(), 10000), WAIT_OBJECT_0);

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
