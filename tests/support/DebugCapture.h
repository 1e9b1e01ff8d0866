// Captures this process's own OutputDebugString output for tests.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// While an instance lives, every OutputDebugStringA/W of the process is recorded.
// Wine delivers the text converted to the ANSI code page; real Windows raises the wide
// form first. Both arrive here as UTF-16. Only one instance may exist at a time.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::wstring> Lines() const;
    void Clear();
    // True when some captured line contains the text.
    bool Contains(const std::wstring& text) const;
    size_t Count(const std::wstring& text) const;

private:
    void* handler_ = nullptr;
};

}  // namespace testsupport
