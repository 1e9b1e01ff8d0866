// Time from process start to a visible top-level window with a given title, for the
// wizard and for a minimal dialog program, alternating between the two.
//   bench_window_start.exe RUNS PROGRAM_A TITLE_A PROGRAM_B TITLE_B
#include <windows.h>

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

// Milliseconds from CreateProcess until the window is visible; closes the program after.
double TimeToVisible(const Target& target) {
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
    const double elapsed = bench::NowMs() - started;

    // Both programs close on the dialog's cancel command.
    ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    if (::WaitForSingleObject(child.process.get(), 20000) != WAIT_OBJECT_0) {
        ::TerminateProcess(child.process.get(), 1);
        ::WaitForSingleObject(child.process.get(), 5000);
        bench::Fail("%ls did not close on IDCANCEL", target.program.c_str());
    }
    return elapsed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) bench::Fail("usage: bench_window_start RUNS PROGRAM_A TITLE_A PROGRAM_B TITLE_B");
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
        if (r % 2 == 0) {
            aMs.push_back(TimeToVisible(a));
            bMs.push_back(TimeToVisible(b));
        } else {
            bMs.push_back(TimeToVisible(b));
            aMs.push_back(TimeToVisible(a));
        }
        bench::Result("run=%d a_ms=%.1f b_ms=%.1f", r + 1, aMs.back(), bMs.back());
    }
    bench::Result("summary=window runs=%d a_ms=%.1f b_ms=%.1f", runs, bench::Median(aMs), bench::Median(bMs));
    return 0;
}
