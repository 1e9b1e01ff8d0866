// The message the installer controller posts to the wizard window, and its codes.
// Both sides take them from here.
#pragma once

#include <windows.h>

constexpr UINT WM_INSTALLER_STATUS = WM_USER + 1;

// wParam of WM_INSTALLER_STATUS.
constexpr WPARAM StatusFailure = 0;      // lParam 8: the run failed; the button shows the error
constexpr WPARAM StatusStateReport = 1;  // lParam: the controller's WorkflowState
constexpr WPARAM StatusRunEnded = 2;     // lParam 0: the worker has ended; always the last of a run
