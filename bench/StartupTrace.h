// Start-up step marks of the benchmark's traced wizard: each mark appends
// "step=NAME at_ms=QPC_MS" to the file named by TAVURON_STARTUP_TRACE_FILE. The
// performance counter is shared by all processes, so the benchmark that started the
// program can place every step on its own time line. The traced build forces this header
// into the wizard's sources, whose STARTUP_STEP marks do nothing otherwise.
#pragma once

#include <windows.h>

#include <cstdio>

#include "BenchSupport.h"

namespace bench {

inline void MarkStartupStep(const char* step) {
    const double at = NowMs();
    wchar_t path[MAX_PATH] = {};
    if (!::GetEnvironmentVariableW(L"TAVURON_STARTUP_TRACE_FILE", path, MAX_PATH)) return;
    HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[128];
    const int n = std::snprintf(line, sizeof(line), "step=%s at_ms=%.3f\n", step, at);
    DWORD written = 0;
    if (n > 0) ::WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace bench

#define STARTUP_STEP(name) bench::MarkStartupStep(name)
