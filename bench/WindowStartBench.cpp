// Time from process start to a visible top-level window with a given title, for the
// wizard and for a peer program, alternating between the two; and the time
// until that window's thread answers a message (its message loop runs, so it paints).
//   bench_window_start.exe RUNS PROGRAM_A TITLE_A PROGRAM_B TITLE_B
// With "steps", the start-up steps of two or more traced programs on the same time line,
// the order turning every run (a b c, b c a, c a b, ...):
//   bench_window_start.exe steps RUNS TRACE_FILE PROGRAM_A TITLE_A PROGRAM_B TITLE_B [PROGRAM_C TITLE_C ...]
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

struct Target {
    std::wstring program;
    std::wstring title;
};

HWND FindVisible(const std::wstring& title) {
    HWND window = ::FindWindowW(nullptr, title.c_str());
    return window && ::IsWindowVisible(window) ? window : nullptr;
}

struct Timing {
    double visibleMs = 0;
    double responsiveMs = 0;
    double startedAt = 0;  // on the performance-counter time line, in ms
};

// Milliseconds from CreateProcess until the window is visible, and until its thread
// answers; closes the program after.
Timing TimeToVisible(const Target& target) {
    if (::FindWindowW(nullptr, target.title.c_str())) bench::Fail("a window with that title already exists");
    const double started = bench::NowMs();
    bench::ProcessHandles child;
    if (!bench::StartProcess({target.program}, child, false))
        bench::Fail("cannot start %ls: error %lu", target.program.c_str(), ::GetLastError());
    HWND window = nullptr;
    while ((window = FindVisible(target.title)) == nullptr) {
        if (::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0)
            bench::Fail("%ls ended without showing its window", target.program.c_str());
        if (bench::NowMs() - started > 60000) bench::Fail("no visible window within 60 s");
        ::Sleep(1);
    }
    Timing timing;
    timing.startedAt = started;
    timing.visibleMs = bench::NowMs() - started;
    DWORD_PTR ignored = 0;
    if (!::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &ignored))
        bench::Fail("%ls does not answer messages", target.program.c_str());
    timing.responsiveMs = bench::NowMs() - started;

    // Both programs close on the dialog's cancel command.
    ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    if (::WaitForSingleObject(child.process.get(), 20000) != WAIT_OBJECT_0) {
        ::TerminateProcess(child.process.get(), 1);
        ::WaitForSingleObject(child.process.get(), 5000);
        bench::Fail("%ls did not close on IDCANCEL", target.program.c_str());
    }
    return timing;
}

// Lines "step=NAME at_ms=T" of the trace file, as offsets from the process start.
std::vector<std::pair<std::string, double>> ReadSteps(const std::wstring& path, double startedAt) {
    std::ifstream in{std::filesystem::path(path)};
    std::vector<std::pair<std::string, double>> steps;
    std::string line;
    while (std::getline(in, line)) {
        const size_t name = line.find("step="), at = line.find(" at_ms=");
        if (name != 0 || at == std::string::npos) continue;
        steps.emplace_back(line.substr(5, at - 5), std::stod(line.substr(at + 7)) - startedAt);
    }
    return steps;
}

int RunSteps(int runs, const std::vector<Target>& targets, const std::wstring& traceFile) {
    if (!::SetEnvironmentVariableW(L"TAVURON_STARTUP_TRACE_FILE", traceFile.c_str()))
        bench::Fail("cannot set the trace variable");
    ::DeleteFileW(traceFile.c_str());
    for (const Target& target : targets) TimeToVisible(target);  // from disk once each
    const size_t n = targets.size();
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < n; ++i) {
            const size_t which = (r + i) % n;
            const Target& target = targets[which];
            ::DeleteFileW(traceFile.c_str());
            const Timing t = TimeToVisible(target);
            std::ostringstream steps;
            steps.precision(1);
            steps << std::fixed;
            for (const auto& [name, at] : ReadSteps(traceFile, t.startedAt)) steps << " " << name << "=" << at;
            if (steps.str().find(" entry=") == std::string::npos)
                bench::Fail("%ls marked no entry step: not a traced program", target.program.c_str());
            bench::Result("run=%d program=%c visible_ms=%.1f responsive_ms=%.1f%s", r + 1,
                          static_cast<char>('a' + which), t.visibleMs, t.responsiveMs, steps.str().c_str());
        }
    }
    ::DeleteFileW(traceFile.c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 8 && argc % 2 == 0 && argc <= 4 + 2 * 26 && std::wstring(argv[1]) == L"steps") {
        std::vector<Target> targets;
        for (int i = 4; i < argc; i += 2) targets.push_back({argv[i], argv[i + 1]});
        const int runs = _wtoi(argv[2]);
        if (runs < 1) bench::Fail("RUNS must be positive");
        return RunSteps(runs, targets, argv[3]);
    }
    if (argc != 6)
        bench::Fail("usage: bench_window_start RUNS PROGRAM_A TITLE_A PROGRAM_B TITLE_B, or "
                    "bench_window_start steps RUNS TRACE_FILE PROGRAM_A TITLE_A PROGRAM_B TITLE_B [PROGRAM TITLE ...]");
    const int runs = _wtoi(argv[1]);
    const Target a{argv[2], argv[3]};
    const Target b{argv[4], argv[5]};
    if (runs < 1) bench::Fail("RUNS must be positive");

    // One start of each first: fonts and libraries come from disk once, not in the figures.
    TimeToVisible(a);
    TimeToVisible(b);
    std::vector<double> aMs, bMs;
    for (int r = 0; r < runs; ++r) {
        // A B, then B A: neither program always starts right after the other one ended.
        Timing ta, tb;
        if (r % 2 == 0) {
            ta = TimeToVisible(a);
            tb = TimeToVisible(b);
        } else {
            tb = TimeToVisible(b);
            ta = TimeToVisible(a);
        }
        aMs.push_back(ta.visibleMs);
        bMs.push_back(tb.visibleMs);
        bench::Result("run=%d a_ms=%.1f b_ms=%.1f a_responsive_ms=%.1f b_responsive_ms=%.1f", r + 1, ta.visibleMs,
                      tb.visibleMs, ta.responsiveMs, tb.responsiveMs);
    }
    bench::Result("summary=window runs=%d a_ms=%.1f b_ms=%.1f", runs, bench::Median(aMs), bench::Median(bMs));
    return 0;
}
