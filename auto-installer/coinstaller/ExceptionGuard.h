// Catching structured exceptions (access violations and other faults) with a compiler
// that has no __try: a vectored handler jumps back to the guard on the faulting thread.
#pragma once

// Runs body(context) and answers false when a fault was raised inside it.
//
// Only exceptions of error severity (0xC... codes: access violation, stack overflow,
// illegal instruction, ...) are taken, and only on the calling thread while the guard
// is active. Debugger notifications (OutputDebugString, breakpoints) and C++ exceptions
// go on to their own handlers.
//
// After a fault the frames between the fault and the guard are abandoned by longjmp:
// their destructors do not run (seen with this toolchain under Wine), so handles they
// hold stay open for the life of the process. Whatever must be released after a fault
// (the user token, the impersonation) therefore lives in state the caller owns
// outside the guarded call and is released there; a handle that a guarded frame holds
// for a moment is announced with a FaultRelease, and the guard closes it after a fault.
bool CallWithFaultGuard(void (*body)(void*), void* context);

// Announces, for as long as it lives, a handle that the enclosing frame owns (and closes
// itself on every ordinary path). Outside a guarded call it does nothing.
class FaultRelease {
public:
    explicit FaultRelease(void* handle) noexcept;
    ~FaultRelease();
    FaultRelease(const FaultRelease&) = delete;
    FaultRelease& operator=(const FaultRelease&) = delete;

private:
    int slot_;
};
