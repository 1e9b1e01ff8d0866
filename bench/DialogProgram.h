// The body of the benchmark's dialog programs: a modeless dialog from a resource template,
// shown, closed by its cancel command, and a plain message loop; nothing else.
#pragma once

#include <windows.h>

// The end of each start-up step; only a traced copy (StartupTrace.h forced in) records anything.
#ifndef STARTUP_STEP
#define STARTUP_STEP(name) ((void)0)
#endif

namespace bench {

namespace detail {
inline const wchar_t*& DialogTitle() {
    static const wchar_t* title = nullptr;
    return title;
}

inline INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        if (DialogTitle()) ::SetWindowTextW(window, DialogTitle());
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) ::DestroyWindow(window);
        return TRUE;
    case WM_DESTROY: ::PostQuitMessage(0); return TRUE;
    default: return FALSE;
    }
}
}  // namespace detail

// Shows the dialog `templateId` (titled `title` unless null) until it is cancelled.
inline int RunDialog(HINSTANCE instance, int templateId, const wchar_t* title) {
    detail::DialogTitle() = title;
    HWND window = ::CreateDialogParamW(instance, MAKEINTRESOURCEW(templateId), nullptr, &detail::DialogProc, 0);
    STARTUP_STEP("dialog");
    if (!window) return 1;
    ::ShowWindow(window, SW_SHOW);
    STARTUP_STEP("shown");
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace bench
