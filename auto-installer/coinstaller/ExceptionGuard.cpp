#include "ExceptionGuard.h"

#include <windows.h>

#include <csetjmp>

namespace {

// The guard of the current thread; null when the thread runs unguarded.
thread_local std::jmp_buf* t_guard = nullptr;

bool IsFault(DWORD code) { return (code & 0xC0000000u) == 0xC0000000u; }

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    std::jmp_buf* guard = t_guard;
    if (guard == nullptr || !IsFault(info->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    t_guard = nullptr;  // a second fault while leaving must not loop back here
    std::longjmp(*guard, 1);
}

}  // namespace

bool CallWithFaultGuard(void (*body)(void*), void* context) {
    std::jmp_buf target;
    std::jmp_buf* const outer = t_guard;
    void* const handler = ::AddVectoredExceptionHandler(1, &OnException);
    if (handler == nullptr) {
        // Without a handler there is no guard; the work itself still has to happen.
        body(context);
        return true;
    }
    const int jumped = setjmp(target);
    if (jumped == 0) {
        t_guard = &target;
        body(context);
    }
    t_guard = outer;
    ::RemoveVectoredExceptionHandler(handler);
    return jumped == 0;
}
