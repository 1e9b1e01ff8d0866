// The wizard-like dialog, a reference for the wizard's start-up: a modeless dialog from the
// wizard's own template, with the wizard's manifest (version 6 common controls), its
// pictures and the DLLs it imports at start-up (advapi32, comctl32, gdi32, ole32, user32),
// and none of the start-up calls (those are the start-up peer's, StartupPeer.cpp). Its
// traced copy marks the same steps as the wizard's traced copy, where it has them.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "DialogProgram.h"
#include "resources/Resource.h"

namespace {

constexpr wchar_t Title[] = L"Tavuron bench wizard dialog";

// The imports the wizard has at start-up; referenced so that the loader maps them, as it
// does for the wizard before its first line runs.
struct Imports {
    decltype(&::RegOpenKeyExW) advapi32;
    decltype(&::CreateFontIndirectW) gdi32;
    decltype(&::CoInitializeEx) ole32;
};
volatile Imports g_imports{&::RegOpenKeyExW, &::CreateFontIndirectW, &::CoInitializeEx};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    STARTUP_STEP("entry");
    // The template holds a progress bar.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    if (!::InitCommonControlsEx(&controls)) return 1;
    STARTUP_STEP("common_controls");
    return bench::RunDialog(instance, IDD_WIZARD, Title);
}
