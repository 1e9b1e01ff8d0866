// Device co-installer entry: load handling, trace output, the per-call record and the
// decision whether the wizard is to be started.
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
};

// Set once when the DLL is loaded.
extern bool TraceEnabled;

// The companion application's key, always read in the 64-bit view.
constexpr const wchar_t* kCompanionKeyPath = L"Software\\Orv\\TavuronENGINE";
constexpr REGSAM kCompanionKeyAccess = KEY_READ | KEY_WOW64_64KEY;

// Whether a "Flags" query result turns tracing on.
bool TraceSwitchFromFlags(LONG queryStatus, DWORD type, DWORD size, DWORD value);
// Reads "Flags" from the registry.
bool ReadTraceSwitch();

// Formats into a 1024-character buffer (cut if longer) and writes it to the debugger
// output when tracing is on. Use %ls for wide strings.
void DebugTrace(const wchar_t* format, ...);

void RecordWizError(RunWizData* pRunWizData, DWORD errorCode, const wchar_t* stepName);

// Image names that stop the wizard from being started.
bool IsWatchedProcessName(const wchar_t* imageName);

DWORD RunOrvInstallerWizard(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData);
DWORD RunOrvInstallerWizardImpl(RunWizData* pRunWizData);
bool IsInteractiveUserSessionExist(RunWizData* pRunWizData);
bool IsInstallTavuronAppNeed(RunWizData* pRunWizData);
bool IsRunWizardAppEnable(RunWizData* pRunWizData);
bool CleanupWizData(RunWizData* pRunWizData);

extern "C" DWORD CALLBACK OrvTavuronCoInstaller(DI_FUNCTION installFunction, HDEVINFO deviceInfoSet,
                                                PSP_DEVINFO_DATA deviceInfoData,
                                                PCOINSTALLER_CONTEXT_DATA context);
