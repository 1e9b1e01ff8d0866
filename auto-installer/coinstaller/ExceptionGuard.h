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
// After a fault the stack between the fault and the guard is left by longjmp. Whether
// destructors in those frames run depends on the unwinder; the caller must not rely on
// them: whatever has to be released after a fault (the token, impersonation) belongs
// to state the caller owns outside the guarded call.
bool CallWithFaultGuard(void (*body)(void*), void* context);
