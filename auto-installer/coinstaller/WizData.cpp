#include "WizData.h"

#include <cstdarg>

#include <strsafe.h>

bool TraceEnabled = false;

void DebugTrace(const wchar_t* format, ...) {
    if (!TraceEnabled) return;
    wchar_t buffer[1024] = {};
    va_list args;
    va_start(args, format);
    // A text that does not fit is cut and still terminated; it is written all the same.
    (void)StringCchVPrintfW(buffer, ARRAYSIZE(buffer), format, args);
    va_end(args);
    ::OutputDebugStringW(buffer);
}

void RecordWizError(RunWizData* pRunWizData, DWORD errorCode, const wchar_t* stepName) {
    if (pRunWizData == nullptr) return;
    ZeroMemory(pRunWizData->ErrorContext, sizeof(pRunWizData->ErrorContext));
    pRunWizData->ErrorCode = errorCode;
    (void)StringCchCopyW(pRunWizData->ErrorContext, ARRAYSIZE(pRunWizData->ErrorContext),
                         stepName ? stepName : L"");
}

bool CleanupWizData(RunWizData* pRunWizData) {
    DebugTrace(L"OrvTavuronCoInstaller: CleanupWizData");
    if (pRunWizData == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    pRunWizData->UserToken.reset();
    pRunWizData->HostThreadToken.reset();
    *pRunWizData = RunWizData{};
    return true;
}
