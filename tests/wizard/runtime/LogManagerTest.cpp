#include "runtime/LogManager.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DebugCapture.h"
#include "LogTestFiles.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kCancelled = 1223;
constexpr DWORD kNotSupported = 50;

LogEntry MakeEntry(LogLevel level, const std::wstring& message) {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    LogEntry e;
    ::SystemTimeToFileTime(&now, &e.Time);
    e.ThreadId = ::GetCurrentThreadId();
    e.Level = level;
    e.Component = L"Test";
    e.Message = message;
    return e;
}

// Messages of the file's lines, in file order ("[..] [..] [pid] [tid] [Test] message").
std::vector<std::wstring> Messages(const std::wstring& path) {
    std::vector<std::wstring> messages;
    for (const std::wstring& line : logtest::SplitLines(logtest::ReadUtf16(path))) {
        const size_t at = line.find(L"] ", line.rfind(L" ["));
        messages.push_back(at == std::wstring::npos ? L"<malformed> " + line : line.substr(at + 2));
    }
    return messages;
}

std::wstring Widen(const char* ascii) {
    std::wstring out;
    for (; *ascii; ++ascii) out.push_back(static_cast<wchar_t>(*ascii));
    return out;
}

template <typename Pred>
bool WaitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each test points the file sink at its own file and stops what it starts.
class LogManagerTest : public ::testing::Test {
protected:
    LogManagerTest()
        : folder_(Widen(::testing::UnitTest::GetInstance()->current_test_info()->name())),
          log_(LogManager::Instance()),
          path_(folder_.File(L"test.log")) {}

    void SetUp() override {
        log_.SetDebugOutput(false);
        LogManager::SetLevel(6);
        log_.SetLogFile(path_, LogManager::DefaultMaxFileSize);
    }

    logtest::TempFolder folder_;
    LogManager& log_;
    std::wstring path_;
};

TEST_F(LogManagerTest, AcceptsOnlyWhileStartedAndNestsStarts) {
    testsupport::DebugCapture capture;
    log_.SetDebugOutput(true);
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"before start")), kCancelled);

    ASSERT_EQ(log_.Start(L""), 0u);
    ASSERT_EQ(log_.Start(L""), 0u);
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"first")), 0u);
    log_.Stop();  // one Start still open: the thread keeps serving
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"between stops")), 0u);
    log_.Stop();
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"after stop")), kCancelled);
    log_.Stop();  // an extra Stop changes nothing
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"after extra stop")), kCancelled);

    // Stop returned only after the last batch was written.
    EXPECT_EQ(Messages(path_), (std::vector<std::wstring>{L"first", L"between stops"}));

    // A finished run is replaced by a new one.
    ASSERT_EQ(log_.Start(L""), 0u);
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"restarted")), 0u);
    log_.Stop();
    EXPECT_EQ(Messages(path_),
              (std::vector<std::wstring>{L"first", L"between stops", L"restarted"}));
    EXPECT_EQ(capture.Count(L"] [Test] "), 3u);
    EXPECT_FALSE(capture.Contains(L"before start"));
    EXPECT_FALSE(capture.Contains(L"after"));
}

// Whatever Submit accepted before the last Stop reaches the file, even while threads
// keep submitting during the Stop.
TEST_F(LogManagerTest, StopWritesEveryAcceptedEntry) {
    ASSERT_EQ(log_.Start(L""), 0u);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 1000000; ++n) {
                const DWORD result = log_.Submit(MakeEntry(LogLevel::Info, L"busy"));
                if (result == kCancelled) return;
                EXPECT_EQ(result, 0u);
                ++accepted;
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return accepted.load() > 3000; }));
    log_.Stop();
    for (auto& th : threads) th.join();
    EXPECT_EQ(Messages(path_).size(), static_cast<size_t>(accepted.load()));
}

// Two threads start and stop the manager at once, over and over, while others submit.
// After each round, with every Start matched, the file must hold every line Submit
// accepted so far: none may wait in the queue for a thread that has ended.
TEST_F(LogManagerTest, StartAndStopFromTwoThreadsLoseNoAcceptedLine) {
    constexpr int kRounds = 200;
    constexpr int kSubmitters = 3;
    // Fixed-length lines, so the file's size counts its lines.
    const auto message = [](int t, int n) {
        wchar_t text[32] = {};
        swprintf(text, 32, L"s%d:%07d", t, n);
        return std::wstring(text);
    };
    std::wstring sample;
    FormatLogLine(sample, MakeEntry(LogLevel::Info, message(0, 0)), ::GetCurrentProcessId());
    const std::uint64_t lineBytes = (sample.size() + 2) * sizeof(wchar_t);
    log_.SetLogFile(path_, 1ull << 40);  // one file throughout

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<int> inFlight{0};
    std::vector<std::vector<int>> acceptedBy(kSubmitters);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&, t] {
            for (int n = 0; !done; ++n) {
                ++inFlight;
                if (log_.Submit(MakeEntry(LogLevel::Info, message(t, n))) == 0) {
                    acceptedBy[t].push_back(n);
                    ++accepted;
                }
                --inFlight;
                if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    std::atomic<int> round{0};
    std::atomic<int> arrived{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < 2; ++s) {
        starters.emplace_back([&, s] {
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load() < r) std::this_thread::yield();
                if ((r + s) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                EXPECT_EQ(log_.Start(L""), 0u);
                if ((r + s) % 2 == 0) std::this_thread::yield();
                log_.Stop();
                ++arrived;
            }
        });
    }
    int lostInRound = 0;
    for (int r = 1; r <= kRounds && lostInRound == 0; ++r) {
        round = r;
        while (arrived.load() < 2 * r) std::this_thread::yield();
        // Both Stops have returned: Submit refuses from here on. Let the ones under way finish.
        while (inFlight.load() != 0) std::this_thread::yield();
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(::GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data) || accepted == 0);
        const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size != accepted * lineBytes) lostInRound = r;
        EXPECT_EQ(size / lineBytes, accepted.load()) << "round " << r;
    }
    round = kRounds + 1;  // lets the starters run out after a failure
    for (auto& th : starters) th.join();
    done = true;
    for (auto& th : submitters) th.join();
    ASSERT_EQ(lostInRound, 0);

    const std::vector<std::wstring> lines = Messages(path_);
    ASSERT_EQ(lines.size(), accepted.load());
    std::vector<std::vector<int>> written(kSubmitters);
    for (const std::wstring& line : lines) {
        const int t = line[1] - L'0';
        ASSERT_TRUE(t >= 0 && t < kSubmitters) << line;
        written[t].push_back(std::stoi(line.substr(3)));
    }
    for (int t = 0; t < kSubmitters; ++t) EXPECT_EQ(written[t], acceptedBy[t]) << "submitter " << t;
    EXPECT_GT(accepted.load(), 0u);
}

TEST_F(LogManagerTest, AcceptsLevelsFromOneUpToTheThreshold) {
    struct Case {
        std::int32_t threshold;
        std::int32_t level;
        DWORD expected;
    };
    const Case cases[] = {
        {2, 0, kNotSupported}, {2, 1, 0}, {2, 2, 0}, {2, 3, kNotSupported}, {2, 6, kNotSupported},
        {6, 0, kNotSupported}, {6, 1, 0}, {6, 4, 0}, {6, 6, 0}, {6, 7, kNotSupported},
        {6, -1, kNotSupported},
    };
    ASSERT_EQ(log_.Start(L""), 0u);
    std::vector<std::wstring> accepted;
    for (const Case& c : cases) {
        LogManager::SetLevel(c.threshold);
        const std::wstring message =
            std::to_wstring(c.threshold) + L"/" + std::to_wstring(c.level);
        EXPECT_EQ(log_.Submit(MakeEntry(static_cast<LogLevel>(c.level), message)), c.expected)
            << "threshold " << c.threshold << " level " << c.level;
        if (c.level > 0) {
            EXPECT_EQ(LogManager::IsEnabled(static_cast<LogLevel>(c.level)), c.expected == 0)
                << "threshold " << c.threshold << " level " << c.level;
        }
        if (c.expected == 0) accepted.push_back(message);
    }
    log_.Stop();
    EXPECT_EQ(Messages(path_), accepted);
}

TEST_F(LogManagerTest, WritesUtf16LinesInOrderFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    ASSERT_EQ(log_.Start(L""), 0u);
    SYSTEMTIME before{};
    ::GetLocalTime(&before);

    std::vector<std::thread> threads;
    std::vector<DWORD> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ids[t] = ::GetCurrentThreadId();
            for (int n = 0; n < kPerThread; ++n) {
                LogEntry e = MakeEntry(LogLevel::Info, std::to_wstring(t) + L":" + std::to_wstring(n));
                EXPECT_EQ(log_.Submit(e), 0u);
            }
        });
    }
    for (auto& th : threads) th.join();
    log_.Submit(MakeEntry(LogLevel::Warning, L"Gr\u00fc\u00dfe \u4e2d\u6587 \U0001F50A"));
    log_.Submit(MakeEntry(LogLevel::Warning, L"two\nlines"));
    log_.Stop();

    const std::vector<unsigned char> bytes = logtest::ReadBytes(path_);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], '[');  // no byte-order mark
    EXPECT_EQ(bytes[1], 0);

    const std::wstring text = logtest::ReadUtf16(path_);
    const std::wstring ending = L"] two\nlines\r\n";
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);  // written unchanged

    const std::vector<std::wstring> lines = logtest::SplitLines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread + 2));
    EXPECT_NE(lines[kThreads * kPerThread].find(L"] Gr\u00fc\u00dfe \u4e2d\u6587 \U0001F50A"),
              std::wstring::npos);

    const std::wstring pid = L"] [" + logtest::Padded8(::GetCurrentProcessId()) + L"] [";
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < static_cast<size_t>(kThreads * kPerThread); ++i) {
        const std::wstring& line = lines[i];
        ASSERT_EQ(line.substr(0, 1), L"[") << line;
        ASSERT_NE(line.find(L"] [INF" + pid), std::wstring::npos) << line;
        const size_t colon = line.rfind(L':');
        const int t = std::stoi(line.substr(line.rfind(L' ') + 1));
        const int n = std::stoi(line.substr(colon + 1));
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(n, next[t]) << "lines of one thread out of order: " << i;
        ASSERT_NE(line.find(pid + logtest::Padded8(ids[t]) + L"] [Test] "), std::wstring::npos) << line;
        ++next[t];
    }
    // The date in the file is the local date of submission.
    wchar_t date[8] = {};
    swprintf(date, 8, L"[%02i/%02i", before.wMonth, before.wDay);
    EXPECT_EQ(lines[0].substr(0, 6), date);
}

// The file starts afresh at the limit: at open, and before a line once it is reached.
TEST_F(LogManagerTest, StartsTheFileAfreshAtTheSizeLimit) {
    std::wstring line;
    FormatLogLine(line, MakeEntry(LogLevel::Info, L"line 1"), ::GetCurrentProcessId());
    const std::uint64_t lineBytes = (line.size() + 2) * sizeof(wchar_t);

    struct Case {
        const char* name;
        size_t existingBytes;
        std::uint64_t limit;
        int lines;
        std::vector<std::wstring> expected;
        size_t keptPrefix;  // old bytes expected to remain in front
        bool atOnce = false;  // all lines submitted without waiting for any to be written
    };
    const Case cases[] = {
        {"existing file at the limit", 400, 400, 1, {L"line 1"}, 0},
        {"existing file above the limit", 401, 400, 1, {L"line 1"}, 0},
        {"existing file below the limit", 398, 399 + lineBytes * 3, 1, {}, 398},
        {"limit reached while open", 0, lineBytes * 5 / 2, 5, {L"line 4", L"line 5"}, 0},
        {"lines submitted without waiting across the limit", 0, lineBytes * 5 / 2, 5, {L"line 4", L"line 5"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(path_.c_str());
        if (c.existingBytes > 0) logtest::WriteBytes(path_, c.existingBytes, 'x');
        log_.SetLogFile(path_, c.limit);
        ASSERT_EQ(log_.Start(L""), 0u);
        for (int i = 1; i <= c.lines; ++i) {
            // One by one: one batch per line. Without waiting: the thread takes them in one
            // batch or several, as it happens to wake; either way each line must see the
            // size the one before it left.
            log_.Submit(MakeEntry(LogLevel::Info, L"line " + std::to_wstring(i)));
            if (c.atOnce) continue;
            ASSERT_TRUE(WaitFor([&] { return logtest::ReadUtf16(path_).find(L"line " + std::to_wstring(i)) != std::wstring::npos; }));
        }
        log_.Stop();

        const std::vector<unsigned char> bytes = logtest::ReadBytes(path_);
        if (c.keptPrefix > 0) {
            ASSERT_EQ(bytes.size(), c.keptPrefix + lineBytes);
            EXPECT_EQ(bytes[c.keptPrefix - 1], 'x');
            EXPECT_EQ(bytes[c.keptPrefix], '[');
            continue;
        }
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], '[');
        EXPECT_EQ(bytes[1], 0);
        EXPECT_EQ(Messages(path_), c.expected);
        EXPECT_LE(bytes.size(), c.limit + lineBytes);
    }
}

// Writes that come up short, as on a full volume or a share: the first write of a batch
// takes only `shortBytes` bytes; with `fullAfterShort` it then fails, and so does every
// write until the volume has room again; `cannotCut` refuses to shorten the file.
struct ShortWriteVolume {
    static inline std::atomic<DWORD> shortBytes{0};
    static inline std::atomic<bool> fullAfterShort{false};
    static inline std::atomic<bool> full{false};
    static inline std::atomic<bool> cannotCut{false};
    static inline std::atomic<int> writes{0};

    static BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
        ++writes;
        if (full) {
            *written = 0;
            ::SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        const DWORD part = shortBytes.exchange(0);
        if (part == 0 || part >= size) return ::WriteFile(file, data, size, written, overlapped);
        if (!::WriteFile(file, data, part, written, overlapped)) return FALSE;
        if (!fullAfterShort) return TRUE;
        full = true;
        ::SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    static BOOL WINAPI SetEndOfFile(HANDLE file) {
        if (cannotCut) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return ::SetEndOfFile(file);
    }
    static const LogFileCalls& Calls() {
        static const LogFileCalls calls{&::SetFilePointer, &WriteFile, &SetEndOfFile};
        return calls;
    }
};

TEST_F(LogManagerTest, ShortWritesLeaveTheFileWholeUtf16) {
    struct Case {
        const char* name;
        size_t halfUnitBefore;   // odd bytes already in the file at start
        DWORD shortBytes;
        bool fullAfterShort;
        bool cannotCut;
        std::vector<std::wstring> expected;  // messages of the whole lines in the file
    };
    const Case cases[] = {
        {"short write, the rest taken by the next write", 0, 7, false, false, {L"first", L"second"}},
        {"volume full after an odd part", 0, 7, true, false, {L"second"}},
        {"volume full after an odd part, file cannot be cut", 0, 7, true, true, {L"second"}},
        {"file ending in half a unit from before", 3, 0, false, false, {L"first", L"second"}},
    };
    SetLogFileCalls(&ShortWriteVolume::Calls());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(path_.c_str());
        if (c.halfUnitBefore > 0) logtest::WriteBytes(path_, c.halfUnitBefore, 'x');
        ShortWriteVolume::full = false;
        ShortWriteVolume::fullAfterShort = c.fullAfterShort;
        ShortWriteVolume::cannotCut = c.cannotCut;
        ShortWriteVolume::shortBytes = c.shortBytes;
        ShortWriteVolume::writes = 0;
        ASSERT_EQ(log_.Start(L""), 0u);
        log_.Submit(MakeEntry(LogLevel::Info, L"first"));
        ASSERT_TRUE(WaitFor([] { return ShortWriteVolume::writes.load() > 0; }));
        ASSERT_TRUE(WaitFor([&] { return c.shortBytes == 0 || ShortWriteVolume::shortBytes.load() == 0; }));
        ShortWriteVolume::full = false;  // room again
        log_.Submit(MakeEntry(LogLevel::Info, L"second"));
        log_.Stop();

        const std::vector<unsigned char> bytes = logtest::ReadBytes(path_);
        EXPECT_EQ(bytes.size() % 2, 0u) << bytes.size() << " bytes";
        const std::wstring text = logtest::ReadUtf16(path_);
        ASSERT_GE(text.size(), 8u);
        EXPECT_EQ(text.substr(text.size() - 8), L"second\r\n");
        // Only whole lines start with '[' and end in CR LF; a cut line runs into the next.
        std::vector<std::wstring> whole;
        for (const std::wstring& message : Messages(path_)) {
            if (message == L"first" || message == L"second") whole.push_back(message);
        }
        EXPECT_EQ(whole, c.expected);
    }
    SetLogFileCalls(nullptr);
}

TEST_F(LogManagerTest, ChangedPathMovesLoggingToTheNewFile) {
    const std::wstring other = folder_.File(L"other.log");
    std::wstring upper = path_;
    for (wchar_t& ch : upper) ch = static_cast<wchar_t>(::towupper(ch));
    ASSERT_NE(upper, path_);

    ASSERT_EQ(log_.Start(L""), 0u);
    log_.Submit(MakeEntry(LogLevel::Info, L"one"));
    ASSERT_TRUE(WaitFor([&] { return Messages(path_).size() == 1; }));
    // Held open by the logger: no one may write to it.
    EXPECT_FALSE(tavuron::unique_hfile(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     nullptr, OPEN_EXISTING, 0, nullptr)));

    // Read-only now: only the handle already open can still write, so the line below
    // arrives only if the same path in other letter case keeps that handle.
    ASSERT_TRUE(::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY));
    log_.SetLogFile(upper, LogManager::DefaultMaxFileSize);
    log_.Submit(MakeEntry(LogLevel::Info, L"two"));
    const bool kept = WaitFor([&] { return Messages(path_).size() == 2; });
    ::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(kept);

    log_.SetLogFile(other, LogManager::DefaultMaxFileSize);
    log_.Submit(MakeEntry(LogLevel::Info, L"three"));
    ASSERT_TRUE(WaitFor([&] { return Messages(other).size() == 1; }));
    // The first file was closed when the path changed.
    EXPECT_TRUE(tavuron::unique_hfile(::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr,
                                                    OPEN_EXISTING, 0, nullptr)));
    log_.Stop();

    EXPECT_EQ(Messages(path_), (std::vector<std::wstring>{L"one", L"two"}));
    EXPECT_EQ(Messages(other), (std::vector<std::wstring>{L"three"}));
}

TEST_F(LogManagerTest, MissingFolderIsCreatedAndEmptyPathWritesNothing) {
    const std::wstring nested = folder_.Path() + L"\\made-by-logger\\nested.log";
    log_.SetLogFile(nested, LogManager::DefaultMaxFileSize);
    ASSERT_EQ(log_.Start(L""), 0u);
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"into a new folder")), 0u);
    log_.Stop();
    EXPECT_EQ(Messages(nested), (std::vector<std::wstring>{L"into a new folder"}));
    ::DeleteFileW(nested.c_str());
    ::RemoveDirectoryW((folder_.Path() + L"\\made-by-logger").c_str());

    log_.SetLogFile(L"", LogManager::DefaultMaxFileSize);
    ASSERT_EQ(log_.Start(L""), 0u);
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"nowhere")), 0u);
    log_.Stop();
    // Nothing went anywhere; a later start with a path writes again.
    log_.SetLogFile(path_, LogManager::DefaultMaxFileSize);
    ASSERT_EQ(log_.Start(L""), 0u);
    EXPECT_EQ(log_.Submit(MakeEntry(LogLevel::Info, L"back")), 0u);
    log_.Stop();
    EXPECT_EQ(Messages(path_), (std::vector<std::wstring>{L"back"}));
}

TEST(IsSameLogFilePath, IgnoresLetterCaseOnly) {
    EXPECT_TRUE(IsSameLogFilePath(L"C:\\Temp\\Logs\\a.log", L"c:\\TEMP\\logs\\A.LOG"));
    EXPECT_TRUE(IsSameLogFilePath(L"C:\\Temp\\a.log", L"C:\\Temp\\a.log"));
    EXPECT_FALSE(IsSameLogFilePath(L"C:\\Temp\\a.log", L"C:\\Temp\\b.log"));
    EXPECT_FALSE(IsSameLogFilePath(L"C:\\Temp\\a.log", L"C:\\Temp\\a.log2"));
    EXPECT_FALSE(IsSameLogFilePath(L"C:\\Temp\\a.log", L""));
}

TEST(BuildLogFilePath, CreatesTheFoldersUnderTheTemporaryFolder) {
    wchar_t saved[4096] = {};
    const DWORD savedLength = ::GetEnvironmentVariableW(L"TMP", saved, 4096);
    logtest::TempFolder temp(L"build-path");

    struct Case {
        std::wstring tmp;
        std::wstring expected;
    };
    const Case cases[] = {
        {temp.Path() + L"\\", temp.Path() + L"\\_OrvTavuronENGINE_\\Logs\\TavuronAutoInstaller.log"},
        {temp.Path(), temp.Path() + L"\\_OrvTavuronENGINE_\\Logs\\TavuronAutoInstaller.log"},
        {temp.Path() + L"\\does-not-exist\\", L""},
    };
    for (const Case& c : cases) {
        ::SetEnvironmentVariableW(L"TMP", c.tmp.c_str());
        EXPECT_EQ(BuildLogFilePath(), c.expected);
        if (!c.expected.empty()) {
            const std::wstring logs = temp.Path() + L"\\_OrvTavuronENGINE_\\Logs";
            EXPECT_TRUE(::GetFileAttributesW(logs.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
            EXPECT_FALSE(logtest::FileExists(c.expected));  // the file waits for the first line
        }
    }
    ::SetEnvironmentVariableW(L"TMP", savedLength ? saved : nullptr);
    ::RemoveDirectoryW((temp.Path() + L"\\_OrvTavuronENGINE_\\Logs").c_str());
    ::RemoveDirectoryW((temp.Path() + L"\\_OrvTavuronENGINE_").c_str());
}

// Started twice and never stopped: process exit must still end the logging thread and
// write what was logged, without hanging.
TEST(LogManagerExit, WritesTheLastLinesAndDoesNotHang) {
    logtest::TempFolder folder(L"exit");
    const std::wstring path = folder.File(L"exit.log");
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The child's marker is written after the exit handlers, the log manager's among them.
    const testsupport::ChildOutcome child = testsupport::RunMarkedChild(self, L"--exit-child \"" + path + L"\"", 30000);
    ASSERT_TRUE(child.Passed()) << child.verdict;
    EXPECT_EQ(Messages(path), (std::vector<std::wstring>{L"logged before exit"}));
}

}  // namespace

int main(int argc, char** argv) {
    int wideCount = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &wideCount);
    if (wide && wideCount >= 3 && std::wstring(wide[1]) == L"--exit-child") {
        testsupport::MarkCompletedAtExit();
        LogManager& log = LogManager::Instance();
        log.SetLogFile(wide[2], LogManager::DefaultMaxFileSize);
        LogManager::SetLevel(6);
        log.Start(L"Exit");
        log.Start(L"");
        NX::LogI() << L"logged before exit";
        ::LocalFree(wide);
        return 0;
    }
    ::LocalFree(wide);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
