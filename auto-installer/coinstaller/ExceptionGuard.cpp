#include "ExceptionGuard.h"

#include <malloc.h>

#include <atomic>

namespace {

// Values copied from abandoned frames. The chain holds a handful at most; owners beyond
// this many at the moment of a fault would stay unreleased.
constexpr int kHeldCapacity = 32;

struct HeldValue {
    FaultLedgerEntry::ReleaseFn release;
    std::uintptr_t value;
};

}  // namespace

// The guard's state, in the frame of CallWithFaultGuard, which an unwind to the guard
// does not abandon.
struct GuardFrame {
    void (*body)(void*);
    void* context;
    bool cppException = false;
    DWORD code = 0;
    FaultLedgerEntry* marker = nullptr;  // everything newer was made inside the call
    // The handler can be called again for the same guarded call: for a fault inside its
    // own copy, or for an exception raised during its unwind. Only the first call copies
    // (and sets the code); a copy cut short by a fault goes on after the entry it was
    // reading. volatile: these stores must be in memory before each read that may fault.
    enum CopyState : int { NotCopied, Copying, Copied };
    volatile int copyState = NotCopied;
    FaultLedgerEntry* volatile copyNext = nullptr;
    int heldCount = 0;
    HeldValue held[kHeldCapacity];
};

namespace {

// The slot is the module's own, so that a DLL loaded and freed again and again gives it
// back each time (a thread_local would be emulated TLS: a slot taken and never freed).
std::atomic<DWORD> g_ledgerSlot{TLS_OUT_OF_INDEXES};

DWORD LedgerSlot() {
    const DWORD slot = g_ledgerSlot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) return slot;
    const DWORD made = ::TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    DWORD expected = TLS_OUT_OF_INDEXES;
    if (g_ledgerSlot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    ::TlsFree(made);  // another thread was first
    return expected;
}

}  // namespace

void ReserveFaultLedger() { (void)LedgerSlot(); }

void ReleaseFaultLedger() {
    const DWORD slot = g_ledgerSlot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
}

// Doubly linked, newest first: owners returned by value may end out of order.
struct FaultLedger {
    // Owners are made and closed between a failed call and the read of its error, so the
    // list is kept without touching the thread's last error (TlsGetValue clears it).
    static FaultLedgerEntry* Newest() {
        const DWORD slot = g_ledgerSlot.load(std::memory_order_acquire);
        if (slot == TLS_OUT_OF_INDEXES) return nullptr;
        const DWORD saved = ::GetLastError();
        auto* newest = static_cast<FaultLedgerEntry*>(::TlsGetValue(slot));
        ::SetLastError(saved);
        return newest;
    }
    static void SetNewest(FaultLedgerEntry* entry) {
        const DWORD slot = g_ledgerSlot.load(std::memory_order_acquire);
        if (slot == TLS_OUT_OF_INDEXES) return;
        const DWORD saved = ::GetLastError();
        (void)::TlsSetValue(slot, entry);
        ::SetLastError(saved);
    }
    static void Link(FaultLedgerEntry* entry) {
        const DWORD saved = ::GetLastError();
        const bool haveSlot = LedgerSlot() != TLS_OUT_OF_INDEXES;
        ::SetLastError(saved);
        if (!haveSlot) return;  // not watched: nothing to link into
        FaultLedgerEntry* newest = Newest();
        entry->older_ = newest;
        if (newest) newest->newer_ = entry;
        SetNewest(entry);
    }
    static void Unlink(FaultLedgerEntry* entry) {
        if (entry->newer_)
            entry->newer_->older_ = entry->older_;
        else
            SetNewest(entry->older_);
        if (entry->older_) entry->older_->newer_ = entry->newer_;
    }
    // Runs on the faulting stack, below the abandoned frames, which are still intact.
    // Only reads and copies: the releases wait until the stack is back. A fault while an
    // entry's links are read ends the copy; a fault inside an owner's peek skips that owner.
    static void CopyHeld(GuardFrame& frame) {
        while (frame.copyNext != nullptr && frame.copyNext != frame.marker) {
            FaultLedgerEntry* const e = frame.copyNext;
            frame.copyNext = nullptr;
            frame.copyNext = e->older_;
            std::uintptr_t value = 0;
            if (e->peek_ == nullptr || !e->peek_(e->owner_, &value)) continue;
            if (frame.heldCount < kHeldCapacity) frame.held[frame.heldCount++] = {e->release_, value};
        }
    }
    // The abandoned entries never run their destructors: drop them together with the marker.
    static void CutAt(FaultLedgerEntry* marker) {
        FaultLedgerEntry* newest = marker->older_;
        SetNewest(newest);
        if (newest) newest->newer_ = nullptr;
        marker->older_ = marker->newer_ = nullptr;
    }
};

FaultLedgerEntry::FaultLedgerEntry() noexcept { FaultLedger::Link(this); }

FaultLedgerEntry::~FaultLedgerEntry() {
    // An entry already cut away by a caught fault is not linked any more.
    if (older_ != nullptr || newer_ != nullptr || FaultLedger::Newest() == this) FaultLedger::Unlink(this);
}

extern "C" {
// The guarded-call frame: saves the GuardFrame in its home area, where its handler finds
// it from the establisher frame, and calls the body. Answers 0, or 1 at GuardLanding,
// where the handler's unwind resumes with the frame's registers as they were at the call.
int GuardedCall(void (*trampoline)(GuardFrame*), GuardFrame* frame);
void GuardLanding();
EXCEPTION_DISPOSITION GuardFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT* context,
                                        DISPATCHER_CONTEXT* dispatch);
}

asm(R"(
    .text
    .p2align 4
    .globl GuardedCall
    .def GuardedCall; .scl 2; .type 32; .endef
    .seh_proc GuardedCall
GuardedCall:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler GuardFrameHandler, @except
    movq %rdx, 16(%rbp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    .globl GuardLanding
GuardLanding:
    addq $32, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

namespace {

constexpr DWORD kUnwindFlags = 0x2 /* unwinding */ | 0x4 /* exit unwind */;

// GCC's codes for throwing, for its unwind after a cleanup, and for a forced unwind: its
// own machinery, never ours to take (taken, it would resume into nowhere).
bool IsGccException(DWORD code) {
    return code == kCppExceptionCode || code == 0x21474343 || code == 0x22474343;
}

void Trampoline(GuardFrame* frame) {
    try {
        frame->body(frame->context);
    } catch (...) {
        frame->cppException = true;
    }
}

void CallRelease(void* held) {
    const HeldValue& h = *static_cast<const HeldValue*>(held);
    h.release(h.value);
}

}  // namespace

extern "C" EXCEPTION_DISPOSITION GuardFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT*,
                                                   DISPATCHER_CONTEXT* dispatch) {
    if ((record->ExceptionFlags & kUnwindFlags) != 0 || IsGccException(record->ExceptionCode))
        return ExceptionContinueSearch;
    GuardFrame& frame = **reinterpret_cast<GuardFrame**>(static_cast<char*>(establisherFrame) + 16);
    if (frame.copyState == GuardFrame::NotCopied) {
        frame.code = record->ExceptionCode;
        frame.copyNext = FaultLedger::Newest();
        frame.copyState = GuardFrame::Copying;
    }
    if (frame.copyState == GuardFrame::Copying) {
        FaultLedger::CopyHeld(frame);
        frame.copyState = GuardFrame::Copied;
    }
    ::RtlUnwindEx(establisherFrame, reinterpret_cast<void*>(&GuardLanding), record, reinterpret_cast<void*>(1),
                  dispatch->ContextRecord, dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached: the unwind resumes at the landing
}

GuardOutcome CallWithFaultGuard(void (*body)(void*), void* context) {
    GuardFrame frame;
    frame.body = body;
    frame.context = context;
    FaultLedgerEntry marker;
    frame.marker = &marker;

    GuardOutcome outcome;
    if (GuardedCall(&Trampoline, &frame) == 0) {
        if (frame.cppException) {
            outcome.completed = false;
            outcome.code = kCppExceptionCode;
        }
        return outcome;
    }

    outcome.completed = false;
    outcome.code = frame.code;
    FaultLedger::CutAt(&marker);
    // The overflow used up the stack's guard page; without a new one the next overflow
    // could not be caught.
    if (frame.code == EXCEPTION_STACK_OVERFLOW) outcome.stackGuardRestored = _resetstkoflw() != 0;
    for (int i = 0; i < frame.heldCount; ++i) {
        // A release that faults in its turn is given up; the others still run.
        if (CallWithFaultGuard(&CallRelease, &frame.held[i]).completed) ++outcome.released;
    }
    return outcome;
}
