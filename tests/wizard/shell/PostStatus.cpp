// Posts one controller report (WM_INSTALLER_STATUS wParam lParam) to the shown wizard, as
// its controller would: the gallery shows each language's failure notices with it.
//   wizard_post_status WPARAM LPARAM
#include <windows.h>

#include <cwchar>

#include "installer/InstallerStatus.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HWND window = ::FindWindowW(L"#32770", L"Orv TavuronAI");
    if (!window) return 1;
    const WPARAM wParam = static_cast<WPARAM>(std::wcstoul(argv[1], nullptr, 10));
    const LPARAM lParam = static_cast<LPARAM>(std::wcstol(argv[2], nullptr, 10));
    return ::PostMessageW(window, WM_INSTALLER_STATUS, wParam, lParam) ? 0 : 1;
}
