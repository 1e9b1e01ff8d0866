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
// outside the guarded call and is released there.
bool CallWithFaultGuard(void (*body)(void*), void* context);
