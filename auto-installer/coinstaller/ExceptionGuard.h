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
// Every value is released at most once. The handler copies once per guarded call, even
// when the system hands it the same call again (a fault inside its own copy, or an
// exception raised by a frame's unwind handler during the unwind); an owner whose value
// cannot be read, or that was left out, keeps its value: a leak, never a second close.
// An owner stops being watched before its close runs, so a close that faults leaks too.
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
    bool completed = true;           // the call returned normally
    DWORD code = 0;                  // exception that reached the guard (kCppExceptionCode for C++)
    int released = 0;                // values of abandoned frames released after it
    bool stackGuardRestored = true;  // false: an overflow's guard page could not be set up again
};

// Runs body(context) inside the guard.
GuardOutcome CallWithFaultGuard(void (*body)(void*), void* context);

// The threads' lists of owners hang from one TLS slot of this module. A DLL takes it when
// it is loaded and gives it back when it is unloaded, so a host that loads and frees the
// DLL again and again loses no slot; elsewhere it is taken on first use. Without a slot
// (the process has none left) owners are simply not watched.
void ReserveFaultLedger();
void ReleaseFaultLedger();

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
// release(), closing on destruction) whose value the guard releases when a fault abandons
// its frame. The entry is a base listed first, so it is linked before the owner exists.
// Every close (destruction, reset, put, assignment) first takes the value out of the
// watched owner and closes it from a plain one: a fault inside the close leaves the value
// unwatched, so the guard never closes it a second time.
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
        if (this != &other) {
            Owner closing(Owner::release());
            Owner::operator=(std::move(static_cast<Owner&>(other)));
        }
        return *this;
    }
    ~released_on_fault() { Owner closing(Owner::release()); }

    void reset() noexcept { Owner closing(Owner::release()); }
    void reset(Value value) noexcept {
        Owner closing(Owner::release());
        Owner::reset(value);  // held (and watched) before the old value closes
    }
    auto put() noexcept {
        reset();
        return Owner::put();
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
