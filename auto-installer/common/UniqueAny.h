// Move-only owners for Win32-style handles, one line per handle kind.
#pragma once

#include <windows.h>

#include <utility>

namespace tavuron {

// Close is a function object type with `void operator()(T) const`; Invalid the empty value.
template <typename T, typename Close, T Invalid = T{}>
class unique_any {
public:
    unique_any() noexcept = default;
    explicit unique_any(T value) noexcept : value_(value) {}
    ~unique_any() { reset(); }

    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    unique_any(unique_any&& other) noexcept : value_(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    explicit operator bool() const noexcept { return value_ != Invalid; }
    T get() const noexcept { return value_; }

    // Closing must not disturb the error the caller is about to read.
    void reset(T value = Invalid) noexcept {
        if (value_ != Invalid) {
            const DWORD saved = ::GetLastError();
            Close{}(value_);
            ::SetLastError(saved);
        }
        value_ = value;
    }
    T release() noexcept { return std::exchange(value_, Invalid); }
    T* put() noexcept {
        reset();
        return &value_;
    }

private:
    T value_ = Invalid;
};

struct CloseHandleFn {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};

// INVALID_HANDLE_VALUE is not a constant expression, so the invalid kind gets its own type.
class unique_hfile {
public:
    unique_hfile() noexcept = default;
    explicit unique_hfile(HANDLE h) noexcept : value_(h) {}
    ~unique_hfile() { reset(); }
    unique_hfile(const unique_hfile&) = delete;
    unique_hfile& operator=(const unique_hfile&) = delete;
    unique_hfile(unique_hfile&& other) noexcept : value_(other.release()) {}
    unique_hfile& operator=(unique_hfile&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    explicit operator bool() const noexcept { return value_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return value_; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) noexcept {
        if (value_ != INVALID_HANDLE_VALUE) {
            const DWORD saved = ::GetLastError();
            ::CloseHandle(value_);
            ::SetLastError(saved);
        }
        value_ = h;
    }
    HANDLE release() noexcept { return std::exchange(value_, INVALID_HANDLE_VALUE); }
    HANDLE* put() noexcept {
        reset();
        return &value_;
    }

private:
    HANDLE value_ = INVALID_HANDLE_VALUE;
};

using unique_handle = unique_any<HANDLE, CloseHandleFn>;  // null is empty
using unique_snapshot = unique_hfile;                    // CreateToolhelp32Snapshot fails with INVALID

}  // namespace tavuron
