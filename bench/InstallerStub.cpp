// The installer the whole-run benchmark serves: it only tells the benchmark that it has
// started, through a named event, and ends. scripts/bench.sh pads the file to the
// installer sizes it measures (the padding is never mapped).
#include <windows.h>

#include "WholeRunEvent.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    HANDLE started = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, bench::InstallerStartedEvent);
    if (!started) return 1;
    ::SetEvent(started);
    ::CloseHandle(started);
    return 0;
}
