// UTF-8 and UTF-16 text of the tests.
#pragma once

#include <string>

namespace testsupport {

std::string Utf8(const std::wstring& wide);
std::wstring Wide(const std::string& utf8);

}  // namespace testsupport
