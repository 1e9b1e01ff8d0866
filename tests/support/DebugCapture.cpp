#include "support/DebugCapture.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr DWORD kPrintAnsi = 0x40010006;  // DBG_PRINTEXCEPTION_C
constexpr DWORD kPrintWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

std::mutex g_mutex;
std::vector<std::wstring> g_lines;
bool g_active = false;

std::wstring FromAnsi(const char* text, size_t length) {
    if (length == 0) return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out.data(), n);
    return out;
}

LONG CALLBACK OnDebugPrint(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    std::wstring text;
    if (rec->ExceptionCode == kPrintWide) {
        const auto* w = reinterpret_cast<const wchar_t*>(rec->ExceptionInformation[1]);
        size_t len = static_cast<size_t>(rec->ExceptionInformation[0]);
        if (len > 0 && w[len - 1] == L'\0') --len;
        text.assign(w, len);
    } else if (rec->ExceptionCode == kPrintAnsi) {
        const auto* a = reinterpret_cast<const char*>(rec->ExceptionInformation[1]);
        size_t len = static_cast<size_t>(rec->ExceptionInformation[0]);
        if (len > 0 && a[len - 1] == '\0') --len;
        text = FromAnsi(a, len);
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(std::move(text));
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

DebugCapture::DebugCapture() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_active) throw std::logic_error("DebugCapture already active");
        g_active = true;
        g_lines.clear();
    }
    handler_ = ::AddVectoredExceptionHandler(1, &OnDebugPrint);
}

DebugCapture::~DebugCapture() {
    if (handler_) ::RemoveVectoredExceptionHandler(handler_);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_active = false;
}

std::vector<std::wstring> DebugCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

size_t DebugCapture::Count(const std::wstring& text) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const auto& line : g_lines)
        if (line.find(text) != std::wstring::npos) ++n;
    return n;
}

bool DebugCapture::Contains(const std::wstring& text) const { return Count(text) > 0; }

}  // namespace testsupport
