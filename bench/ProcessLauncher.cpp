// Runs one program to its end and reports its exit code, wall time and peak working set.
//   bench_launch.exe PROGRAM [ARGS...]
// The child shares this program's standard handles, so its own output stays visible.
#include <windows.h>

#include <string>
#include <vector>

#include "BenchSupport.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) bench::Fail("usage: bench_launch PROGRAM [ARGS...]");
    std::vector<std::wstring> args(argv + 1, argv + argc);

    const double started = bench::NowMs();
    bench::ProcessHandles child;
    if (!bench::StartProcess(args, child, true)) bench::Fail("cannot start program: error %lu", ::GetLastError());

    // Windows keeps the counters of an exited process readable through its handle; some
    // compatibility layers do not, so the running child is sampled as well.
    SIZE_T sampled = 0;
    for (;;) {
        const DWORD wait = ::WaitForSingleObject(child.process.get(), 20);
        if (wait == WAIT_OBJECT_0) break;
        if (wait != WAIT_TIMEOUT) bench::Fail("waiting for the program failed: error %lu", ::GetLastError());
        const SIZE_T now = bench::PeakWorkingSet(child.process.get());
        if (now > sampled) sampled = now;
    }
    const double wallMs = bench::NowMs() - started;
    const SIZE_T afterExit = bench::PeakWorkingSet(child.process.get());
    DWORD exitCode = 0;
    ::GetExitCodeProcess(child.process.get(), &exitCode);
    bench::Result("side=launched exit=%lu wall_ms=%.1f peak_ws_after_exit=%llu peak_ws_sampled=%llu", exitCode, wallMs,
                  static_cast<unsigned long long>(afterExit), static_cast<unsigned long long>(sampled));
    return exitCode == 0 ? 0 : 1;
}
