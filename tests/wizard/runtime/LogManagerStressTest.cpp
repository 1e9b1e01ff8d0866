// Many threads logging into a small size limit. The sizes come from the environment so
// that the same program runs briefly by default and at full size behind the long label:
// TAVURON_STRESS_LINES (all threads together), TAVURON_STRESS_LIMIT (bytes).
#include "runtime/LogManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LogTestFiles.h"

namespace {

constexpr int kThreads = 8;
constexpr DWORD kQueueFull = 4403;
// How long the writer may take to make room after the storm: far more than it needs, even
// with the machine busy, and still an end if it never does.
constexpr std::chrono::seconds kDrainBound{300};
// Non-ASCII text, one character outside the basic plane: a line cut in two or written
// with a stray byte shows as a broken pair or a shifted code unit.
constexpr wchar_t kPayload[] = L" Grüße \xD834\xDD1E ";

std::uint64_t FromEnv(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

std::wstring Message(int thread, std::uint64_t sequence) {
    wchar_t text[64] = {};
    std::swprintf(text, 64, L"t%d n%llu", thread, static_cast<unsigned long long>(sequence));
    return std::wstring(text) + kPayload + L"end";
}

bool FileSize(const std::wstring& path, std::uint64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

struct SubmitCounts {
    std::uint64_t accepted = 0;
    std::uint64_t queueFull = 0;
    std::uint64_t other = 0;
};

TEST(LogManagerStress, ThreadsIntoASmallLimitKeepTheFileBoundedAndEveryLineWhole) {
    const std::uint64_t totalLines = FromEnv("TAVURON_STRESS_LINES", 160000);
    const std::uint64_t limit = FromEnv("TAVURON_STRESS_LIMIT", 65536);
    const std::uint64_t perThread = totalLines / kThreads;
    ASSERT_GT(perThread, 0u);

    logtest::TempFolder folder(L"stress");
    const std::wstring path = folder.File(L"stress.log");
    LogManager& log = LogManager::Instance();
    log.SetDebugOutput(false);
    LogManager::SetLevel(6);
    log.SetLogFile(path, limit);
    ASSERT_EQ(log.Start(L"Stress"), 0u);

    // The longest line any thread writes, with its CR LF: the most the file may pass the limit by.
    std::uint64_t longestLine = 0;
    {
        LogEntry widest;
        widest.ThreadId = 0xFFFFFFFFu;
        widest.Level = LogLevel::Trace;
        widest.Component = L"Stress";
        widest.Message = Message(kThreads, perThread);
        std::wstring line;
        FormatLogLine(line, widest, 0xFFFFFFFFu);
        longestLine = (line.size() + 2) * sizeof(wchar_t);
    }

    std::atomic<bool> writing{true};
    std::uint64_t largestSeen = 0;
    std::uint64_t samples = 0;
    std::thread sampler([&] {
        while (writing.load()) {
            std::uint64_t size = 0;
            if (FileSize(path, size)) {
                largestSeen = std::max(largestSeen, size);
                ++samples;
            }
            std::this_thread::yield();
        }
    });

    std::vector<SubmitCounts> counts(kThreads);
    std::vector<std::thread> loggers;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            LogEntry entry;
            entry.Component = L"Stress";
            entry.ThreadId = ::GetCurrentThreadId();
            for (std::uint64_t n = 0; n < perThread; ++n) {
                entry.Level = static_cast<LogLevel>(1 + (n % 6));
                entry.Message = Message(t, n);
                SYSTEMTIME now{};
                ::GetLocalTime(&now);
                ::SystemTimeToFileTime(&now, &entry.Time);
                const DWORD result = log.Submit(entry);
                if (result == 0)
                    ++counts[t].accepted;
                else if (result == kQueueFull)
                    ++counts[t].queueFull;
                else
                    ++counts[t].other;
            }
        });
    }
    for (std::thread& t : loggers) t.join();

    // A last line after the storm: Stop must write everything queued before it. The
    // threads' end does not mean the writer has drained the queue (on a busy machine it is
    // often still full), so the line is offered again until the queue has room for it.
    LogEntry last;
    last.Level = LogLevel::Info;
    last.Component = L"Stress";
    last.Message = L"last line";
    const auto offered = std::chrono::steady_clock::now();
    DWORD lastResult = log.Submit(last);
    std::uint64_t lastRefused = 0;
    while (lastResult == kQueueFull && std::chrono::steady_clock::now() - offered < kDrainBound) {
        ++lastRefused;
        ::Sleep(1);
        lastResult = log.Submit(last);
    }
    const double lastWaitMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - offered).count();
    std::printf("last line: result %lu after a wait of %.1f ms for room in the queue (%llu times refused as full)\n",
                static_cast<unsigned long>(lastResult), lastWaitMs, static_cast<unsigned long long>(lastRefused));
    EXPECT_EQ(lastResult, 0u) << "the queue had no room within " << kDrainBound.count() << " s";
    log.Stop();
    writing = false;
    sampler.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    SubmitCounts sum;
    for (const SubmitCounts& c : counts) {
        sum.accepted += c.accepted;
        sum.queueFull += c.queueFull;
        sum.other += c.other;
    }
    std::printf("lines %llu, limit %llu, accepted %llu, queue full %llu, other %llu, size samples %llu, "
                "largest size seen %llu (limit + %llu allowed), %.1f s\n",
                static_cast<unsigned long long>(perThread * kThreads), static_cast<unsigned long long>(limit),
                static_cast<unsigned long long>(sum.accepted), static_cast<unsigned long long>(sum.queueFull),
                static_cast<unsigned long long>(sum.other), static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(largestSeen), static_cast<unsigned long long>(longestLine), seconds);
    EXPECT_EQ(sum.other, 0u);
    EXPECT_EQ(sum.accepted + sum.queueFull, perThread * kThreads);
    EXPECT_GT(samples, 0u);
    EXPECT_LT(largestSeen, limit + longestLine) << "the file passed the limit by more than one line while written";

    std::uint64_t finalSize = 0;
    ASSERT_TRUE(FileSize(path, finalSize));
    EXPECT_LT(finalSize, limit + longestLine);
    const std::vector<unsigned char> bytes = logtest::ReadBytes(path);
    ASSERT_EQ(bytes.size(), finalSize);
    ASSERT_EQ(bytes.size() % 2, 0u) << "a line ended in half a code unit";
    const std::wstring text = logtest::ReadUtf16(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), L'[') << "the file does not start with a line (byte-order mark or a torn line)";
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");

    // Every line complete and in order per thread; with no entry refused, without gaps.
    std::map<int, std::uint64_t> nextOf;
    std::uint64_t gaps = 0;
    const std::vector<std::wstring> lines = logtest::SplitLines(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::wstring& line = lines[i];
        const size_t at = line.find(L"[Stress] ");
        ASSERT_NE(at, std::wstring::npos) << "malformed line " << i;
        const wchar_t* message = line.c_str() + at + 9;
        ASSERT_EQ(message[0], L't') << "line " << i;
        wchar_t* end = nullptr;
        const int thread = static_cast<int>(std::wcstol(message + 1, &end, 10));
        ASSERT_TRUE(end[0] == L' ' && end[1] == L'n') << "line " << i;
        const std::uint64_t sequence = std::wcstoull(end + 2, nullptr, 10);
        ASSERT_EQ(line.substr(at + 9), Message(thread, sequence)) << "line " << i << " is not whole";
        for (wchar_t c : line) ASSERT_NE(c, L'\r') << "a stray CR inside line " << i;
        const auto found = nextOf.find(thread);
        if (found != nextOf.end()) {
            ASSERT_GE(sequence, found->second) << "thread " << thread << " out of order";
            gaps += sequence - found->second;
        }
        nextOf[thread] = sequence + 1;
    }
    EXPECT_NE(lines.back().find(L"[Stress] last line"), std::wstring::npos) << "the last queued line was not written";
    if (sum.queueFull == 0) {
        EXPECT_EQ(gaps, 0u) << "lines missing between kept lines";
    }
    std::printf("lines in the final file %zu, gaps %llu\n", lines.size(), static_cast<unsigned long long>(gaps));
}

}  // namespace
