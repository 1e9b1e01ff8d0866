// The least a program needs to show a modeless dialog from a resource template: the
// bare reference for the wizard's start-up time.
#include <windows.h>

#include "DialogProgram.h"
#include "MinimalDialog.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    return bench::RunDialog(instance, IDD_BENCH_DIALOG, nullptr);
}
