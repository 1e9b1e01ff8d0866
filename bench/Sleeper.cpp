// An idle process for the co-installer benchmark: waits for the named event given on
// its command line, at most ten minutes, so that it never outlives a broken run for long.
#include <windows.h>

#include "UniqueAny.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    tavuron::unique_handle release(::OpenEventW(SYNCHRONIZE, FALSE, argv[1]));
    if (!release) return 1;
    ::WaitForSingleObject(release.get(), 10 * 60 * 1000);
    return 0;
}
