#include "wizard/installer/ScratchFolder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "installer/DownloadFolder.h"
#include "support/TextConvert.h"

namespace installertest {

std::string Utf8(const std::wstring& wide) { return testsupport::Utf8(wide); }

std::wstring Wide(const std::string& utf8) { return testsupport::Wide(utf8); }

ScratchFolder::ScratchFolder(const std::wstring& leaf) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
    path_ = std::wstring(temp, length) + leaf + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::wstring ScratchFolder::Downloaded(const std::wstring& name) const {
    return path_ + kDownloadFolderName + L"\\" + name;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    // The wizard's download folder may not be there yet.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + Utf8(path));
}

std::string ReadBytes(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace installertest
