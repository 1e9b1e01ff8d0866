// A folder of its own below the Wine prefix's temporary folder, removed afterwards.
#pragma once

#include <windows.h>

#include <string>

namespace installertest {

std::string Utf8(const std::wstring& wide);
std::wstring Wide(const std::string& utf8);

class ScratchFolder {
public:
    // leaf may hold any characters the file system takes, non-ASCII included.
    explicit ScratchFolder(const std::wstring& leaf);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& Path() const { return path_; }  // ends with a backslash
    std::string Utf8Path() const { return Utf8(path_); }
    std::wstring File(const std::wstring& name) const { return path_ + name; }
    // `name` in the wizard's download folder, when this folder is the temporary one.
    std::wstring Downloaded(const std::wstring& name) const;

private:
    std::wstring path_;
};

void WriteBytes(const std::wstring& path, const std::string& bytes);
std::string ReadBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);

}  // namespace installertest
