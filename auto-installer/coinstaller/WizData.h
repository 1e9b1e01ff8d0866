// The per-call work record of the co-installer, its error recording and release, and the
// trace output: shared by the decision chain and the session launch.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "UniqueAny.h"

// Per-call work record; zero-filled at the start of each call.
struct RunWizData {
    DWORD ErrorCode;
    WCHAR ErrorContext[4096];
    HDEVINFO DeviceInfoSet;
    PSP_DEVINFO_DATA DeviceInfoData;
    DWORD AppInstalled;
    DWORD SessionId;
    DWORD SessionFound;
    DWORD OtherSession;
    DWORD Impersonating;
    tavuron::unique_handle UserToken;
    WCHAR WizardExePath[MAX_PATH];
    // The calling thread's token before the user impersonation (none when it had none),
    // put back exactly when the impersonation ends.
    tavuron::unique_handle HostThreadToken;
};

// Set once when the DLL is loaded.
extern bool TraceEnabled;

// Formats into a 1024-character buffer (cut if longer) and writes it to the debugger
// output when tracing is on. Use %ls for wide strings.
void DebugTrace(const wchar_t* format, ...);

void RecordWizError(RunWizData* pRunWizData, DWORD errorCode, const wchar_t* stepName);

// Closes the tokens and zeroes the record.
bool CleanupWizData(RunWizData* pRunWizData);
