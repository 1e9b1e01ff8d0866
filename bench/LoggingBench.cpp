// Logging throughput: four threads log through the log clients into the log file, against
// one thread that formats the same lines and writes them straight to a file. Runs
// alternate between the two; medians of all runs are reported.
//   bench_logging.exe FOLDER RUNS LINES_PER_THREAD [debug]
// With "debug" the debugger sink is on as well, as in the wizard.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "runtime/LogClient.h"
#include "runtime/LogManager.h"

namespace {

constexpr int kThreads = 4;

std::wstring JoinPath(const std::wstring& folder, const wchar_t* name) {
    if (!folder.empty() && folder.back() != L'\\') return folder + L"\\" + name;
    return folder + name;
}

// Counts CR LF line ends in a UTF-16 file.
std::uint64_t CountLines(const std::wstring& path) {
    tavuron::unique_hfile file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return 0;
    std::vector<wchar_t> buffer(1 << 20);
    std::uint64_t lines = 0;
    wchar_t previous = 0;
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &read, nullptr) ||
            read == 0)
            break;
        const size_t units = read / sizeof(wchar_t);
        for (size_t i = 0; i < units; ++i) {
            if (buffer[i] == L'\n' && previous == L'\r') ++lines;
            previous = buffer[i];
        }
    }
    return lines;
}

// User and kernel time of the calling thread. Wall time alone would also count the
// time a caller waits for a core: five busy threads share the machine's cores here.
double ThreadCpuMs() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) {
        return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 10000.0;
}

struct ThreadTimes {
    double wallMs = 0;
    double cpuMs = 0;
};

// Runs body(t) on kThreads threads at once (t = 0..kThreads-1), all released together
// at *releasedMs; the wall and thread CPU time each one spent in it.
template <typename Body>
std::vector<ThreadTimes> RunOnThreads(Body body, double* releasedMs = nullptr) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<ThreadTimes> times(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            const double cpuStarted = ThreadCpuMs();
            const double started = bench::NowMs();
            body(t);
            times[t].wallMs = bench::NowMs() - started;
            times[t].cpuMs = ThreadCpuMs() - cpuStarted;
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    if (releasedMs) *releasedMs = bench::NowMs();
    go = true;
    for (std::thread& thread : threads) thread.join();
    return times;
}

struct LoggedRun {
    double seconds = 0;          // first line submitted to the last line in the file
    double callerNsPerLine = 0;  // mean over the threads of their own loop time per line
    double callerCpuNsPerLine = 0;  // the same in thread CPU time (coarse: scheduler ticks)
    std::uint64_t linesInFile = 0;
};

LoggedRun RunLogged(const std::wstring& path, int linesPerThread, bool debugSink) {
    ::DeleteFileW(path.c_str());
    LogManager& manager = LogManager::Instance();
    // Far above what one run writes: every line stays in the one file and can be counted.
    manager.SetLogFile(path, 1ull << 40);
    LogManager::SetLevel(6);
    manager.SetDebugOutput(debugSink);
    if (manager.Start(L"AutoInstaller") != 0) bench::Fail("LogManager::Start failed");

    double started = 0;
    const std::vector<ThreadTimes> callers = RunOnThreads(
        [linesPerThread](int t) {
            for (int i = 0; i < linesPerThread; ++i) {
                if (LogManager::IsEnabled(LogLevel::Info))
                    NX::LogI() << L"download progress of transfer " << t << L": " << i << L" of " << linesPerThread
                               << L" blocks";
            }
        },
        &started);
    manager.Stop();  // returns once the logging thread has written everything accepted
    LoggedRun run;
    run.seconds = (bench::NowMs() - started) / 1000.0;
    double sum = 0, cpuSum = 0;
    for (const ThreadTimes& caller : callers) {
        sum += caller.wallMs;
        cpuSum += caller.cpuMs;
    }
    run.callerNsPerLine = sum / kThreads / linesPerThread * 1e6;
    run.callerCpuNsPerLine = cpuSum / kThreads / linesPerThread * 1e6;
    run.linesInFile = CountLines(path);
    return run;
}

// The callers' own part of a line, on its own: four threads build the same messages
// through a wide stream of their own, one stream per line as each log client is one,
// and submit nothing. Thread CPU time per line, as in the logged run.
double RunFormatOnly(int linesPerThread) {
    std::vector<std::size_t> units(kThreads);
    const std::vector<ThreadTimes> callers = RunOnThreads([&units, linesPerThread](int t) {
        for (int i = 0; i < linesPerThread; ++i) {
            std::wostringstream message;
            message << L"download progress of transfer " << t << L": " << i << L" of " << linesPerThread << L" blocks";
            units[t] += message.str().size();  // kept, so that the work is not left out
        }
    });
    double cpuSum = 0;
    for (const ThreadTimes& caller : callers) cpuSum += caller.cpuMs;
    for (std::size_t n : units)
        if (n == 0) bench::Fail("no message was built");
    return cpuSum / kThreads / linesPerThread * 1e6;
}

// The same lines, formatted the same way, written by one thread with one WriteFile each.
double RunDirect(const std::wstring& path, int totalLines, int linesPerThread) {
    ::DeleteFileW(path.c_str());
    const double started = bench::NowMs();
    tavuron::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) bench::Fail("cannot create the direct file: error %lu", ::GetLastError());
    const DWORD processId = ::GetCurrentProcessId();
    std::wstring line;
    for (int n = 0; n < totalLines; ++n) {
        LogEntry entry;
        SYSTEMTIME local{};
        ::GetLocalTime(&local);
        ::SystemTimeToFileTime(&local, &entry.Time);
        entry.ThreadId = ::GetCurrentThreadId();
        entry.Level = LogLevel::Info;
        entry.Component = L"AutoInstaller";
        entry.Message = L"download progress of transfer " + std::to_wstring(n / linesPerThread) + L": " +
                        std::to_wstring(n % linesPerThread) + L" of " + std::to_wstring(linesPerThread) + L" blocks";
        FormatLogLine(line, entry, processId);
        line += L"\r\n";
        DWORD written = 0;
        if (!::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr))
            bench::Fail("direct write failed: error %lu", ::GetLastError());
    }
    file.reset();
    return (bench::NowMs() - started) / 1000.0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) bench::Fail("usage: bench_logging FOLDER RUNS LINES_PER_THREAD [debug]");
    const std::wstring folder = argv[1];
    const int runs = _wtoi(argv[2]);
    const int linesPerThread = _wtoi(argv[3]);
    const bool debugSink = argc > 4 && std::wstring(argv[4]) == L"debug";
    if (runs < 1 || linesPerThread < 1) bench::Fail("RUNS and LINES_PER_THREAD must be positive");
    const int totalLines = kThreads * linesPerThread;
    const std::wstring loggedPath = JoinPath(folder, L"bench-logged.log");
    const std::wstring directPath = JoinPath(folder, L"bench-direct.log");

    std::vector<double> loggedRate, callerNs, callerCpuNs, formatCpuNs, directRate, rateRatio;
    for (int r = 0; r < runs; ++r) {
        const LoggedRun logged = RunLogged(loggedPath, linesPerThread, debugSink);
        if (logged.linesInFile != static_cast<std::uint64_t>(totalLines))
            bench::Fail("log file holds %llu lines, expected %d", static_cast<unsigned long long>(logged.linesInFile),
                        totalLines);
        loggedRate.push_back(totalLines / logged.seconds);
        callerNs.push_back(logged.callerNsPerLine);
        callerCpuNs.push_back(logged.callerCpuNsPerLine);
        const double direct = RunDirect(directPath, totalLines, linesPerThread);
        if (CountLines(directPath) != static_cast<std::uint64_t>(totalLines)) bench::Fail("direct file is short");
        directRate.push_back(totalLines / direct);
        rateRatio.push_back(loggedRate.back() / directRate.back());
        formatCpuNs.push_back(RunFormatOnly(linesPerThread));
        bench::Result("run=%d logged_lines_per_s=%.0f caller_ns_per_line=%.0f caller_cpu_ns_per_line=%.0f "
                      "direct_lines_per_s=%.0f format_cpu_ns_per_line=%.0f",
                      r + 1, loggedRate.back(), callerNs.back(), logged.callerCpuNsPerLine, directRate.back(),
                      formatCpuNs.back());
    }
    ::DeleteFileW(loggedPath.c_str());
    ::DeleteFileW(directPath.c_str());
    bench::Result("summary=logging debug_sink=%d runs=%d lines=%d logged_lines_per_s=%.0f caller_ns_per_line=%.0f "
                  "direct_lines_per_s=%.0f",
                  debugSink ? 1 : 0, runs, totalLines, bench::Median(loggedRate), bench::Median(callerNs),
                  bench::Median(directRate));

    // The two goals of the logging: the file keeps up with four callers, and a caller
    // pays little CPU per line. Thread CPU time comes in scheduler ticks, so the second
    // figure needs many lines per thread to be meaningful.
    const double ratio = bench::Median(rateRatio);
    const double cpuUs = bench::Median(callerCpuNs) / 1000.0;
    constexpr double kRatioGoal = 0.8;
    constexpr double kCpuGoalUs = 2.0;
    std::printf("goal: lines/s into the file with 4 threads vs one thread writing straight: %.2f (goal >= %.2f) %s\n",
                ratio, kRatioGoal, ratio >= kRatioGoal ? "met" : "MISSED");
    std::printf("goal: caller's thread CPU per accepted line: %.2f us (goal < %.2f us) %s\n", cpuUs, kCpuGoalUs,
                cpuUs < kCpuGoalUs ? "met" : "MISSED");
    bench::Result("goals=logging debug_sink=%d rate_ratio=%.2f rate_ratio_goal=%.2f rate_goal_met=%d "
                  "caller_cpu_us_per_line=%.2f caller_cpu_goal_us=%.2f cpu_goal_met=%d",
                  debugSink ? 1 : 0, ratio, kRatioGoal, ratio >= kRatioGoal ? 1 : 0, cpuUs, kCpuGoalUs,
                  cpuUs < kCpuGoalUs ? 1 : 0);
    std::fflush(stdout);
    return 0;
}
