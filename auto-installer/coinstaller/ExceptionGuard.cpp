#include "ExceptionGuard.h"

#include <windows.h>

#include <csetjmp>

namespace {

// The guard of the current thread; null when the thread runs unguarded.
thread_local std::jmp_buf* t_guard = nullptr;

// Handles announced inside the current guard. The slots live in the guard's own frame,
// which a fault does not abandon; the frames that announced them it does.
struct HeldHandles {
    static constexpr int kSlots = 16;
    void* handles[kSlots];
};
thread_local HeldHandles* t_held = nullptr;

bool IsRealHandle(void* h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void CloseHeld(HeldHandles& held) {
    for (void*& h : held.handles) {
        if (IsRealHandle(h)) ::CloseHandle(h);
        h = nullptr;
    }
}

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
    HeldHandles held{};
    HeldHandles* const outerHeld = t_held;
    t_held = &held;
    const int jumped = setjmp(target);
    if (jumped == 0) {
        t_guard = &target;
        body(context);
    }
    t_guard = outer;
    ::RemoveVectoredExceptionHandler(handler);
    // Read back through the thread's pointer: the slots changed after setjmp.
    if (jumped != 0) CloseHeld(*t_held);
    t_held = outerHeld;
    return jumped == 0;
}

FaultRelease::FaultRelease(void* handle) noexcept : slot_(-1) {
    HeldHandles* const held = t_held;
    if (held == nullptr || t_guard == nullptr || !IsRealHandle(handle)) return;
    for (int i = 0; i < HeldHandles::kSlots; ++i) {
        if (held->handles[i] == nullptr) {
            held->handles[i] = handle;
            slot_ = i;
            return;
        }
    }
}

FaultRelease::~FaultRelease() {
    if (slot_ >= 0 && t_held != nullptr) t_held->handles[slot_] = nullptr;
}
