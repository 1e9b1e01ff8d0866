// A guarded block for a compiler without __try, and the release of what the frames it
// abandons after a fault were holding.
//
// The guard is a small call frame with an unwind-table entry and an exception handler of
// its own, the same shape a guarded block compiles to. The system offers an exception to
// that handler only after every frame between the fault and the guard has declined it,
// so code that raises and handles its own exceptions (system DLLs probing memory, debug
// output) keeps them. Whatever reaches the guard unhandled is taken: the stack is unwound
// back to the guard (RtlUnwindEx) and the call reports the exception.
//
// Such an unwind runs no C++ destructors of the frames it crosses. So the owners that
// those frames hold are of the kind released_on_fault: each is linked into a list of the
// thread while it lives, the guard's handler copies the values still held by owners made
// inside the guarded call, and once the stack is back the guard releases them, newest
// first, each under a guard of its own. C++ exceptions are caught by catch (...) inside
// the guarded call, after their own unwinding has run the destructors.
//
// A stack overflow is taken the same way, as far as the room the system leaves for its
// dispatch allows the unwind; the stack's guard page is then set up again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <type_traits>
#include <utility>

// GCC's own code for a C++ exception; reported for one that left the guarded call.
constexpr DWORD kCppExceptionCode = 0x20474343;

struct GuardOutcome {
    bool completed = true;  // the call returned normally
    DWORD code = 0;         // exception that reached the guard (kCppExceptionCode for C++)
    int released = 0;       // values of abandoned frames released after it
};

// Runs body(context) inside the guard.
GuardOutcome CallWithFaultGuard(void (*body)(void*), void* context);

// One owner's place in the thread's list. Values are pointer-sized; an owner answers
// whether it holds one, and the release closes a copied value.
class FaultLedgerEntry {
public:
    using PeekFn = bool (*)(const void* owner, std::uintptr_t* value);
    using ReleaseFn = void (*)(std::uintptr_t value);

    FaultLedgerEntry() noexcept;  // linked, not yet watching an owner
    ~FaultLedgerEntry();
    FaultLedgerEntry(const FaultLedgerEntry&) = delete;
    FaultLedgerEntry& operator=(const FaultLedgerEntry&) = delete;

protected:
    void Watch(const void* owner, PeekFn peek, ReleaseFn release) noexcept {
        owner_ = owner;
        release_ = release;
        peek_ = peek;
    }

private:
    friend struct FaultLedger;
    FaultLedgerEntry* older_ = nullptr;
    FaultLedgerEntry* newer_ = nullptr;
    const void* owner_ = nullptr;
    PeekFn peek_ = nullptr;
    ReleaseFn release_ = nullptr;
};

// An owner (unique_any and its kind: get(), explicit bool, constructible from its value,
// closing on destruction) whose value the guard releases when a fault abandons its frame.
// The entry is a base listed first, so it is linked before the owner exists and still
// watches while the owner closes: a fault inside the close leaves the value to the guard.
template <class Owner>
class released_on_fault : private FaultLedgerEntry, public Owner {
    using Value = decltype(std::declval<const Owner&>().get());
    static_assert(sizeof(Value) <= sizeof(std::uintptr_t), "values are copied as one word");

public:
    released_on_fault() noexcept { Watch(static_cast<const Owner*>(this), &Peek, &Release); }
    explicit released_on_fault(Value value) noexcept : Owner(value) {
        Watch(static_cast<const Owner*>(this), &Peek, &Release);
    }
    released_on_fault(released_on_fault&& other) noexcept : Owner(std::move(static_cast<Owner&>(other))) {
        Watch(static_cast<const Owner*>(this), &Peek, &Release);
    }
    released_on_fault& operator=(released_on_fault&& other) noexcept {
        Owner::operator=(std::move(static_cast<Owner&>(other)));
        return *this;
    }

private:
    static bool Peek(const void* owner, std::uintptr_t* value) {
        const Owner& held = *static_cast<const Owner*>(owner);
        if (!held) return false;
        *value = (std::uintptr_t)held.get();
        return true;
    }
    static void Release(std::uintptr_t value) { Owner closing((Value)value); }
};
