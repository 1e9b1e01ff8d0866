/*
 * Lets tests steer and watch the update server through files in a folder both can see; no
 * connection is opened here. Uploads and behaviour files go in through WriteReplacing(), and
 * requests come back out of requests.log, which is read again from the start on each query. The
 * paths derive from BuildFolder(), so the file calls throw when TAVURON_BUILD_DIR is missing.
 */
#include "server/UpdateServer.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testserver {

int Port() { return TAVURON_TEST_SERVER_PORT; }
int UntrustedPort() { return TAVURON_TEST_SERVER_UNTRUSTED_PORT; }
std::string BaseUrl() { return "https://localhost:" + std::to_string(Port()); }
std::string UntrustedBaseUrl() { return "https://localhost:" + std::to_string(UntrustedPort()); }
int ProxiedPort() { return TAVURON_TEST_SERVER_PROXIED_PORT; }
std::string ProxiedBaseUrl() { return "https://localhost:" + std::to_string(ProxiedPort()); }

// Turns a Unix path into one on Wine's Z: drive, which maps the Unix root: /home/me/build becomes
// Z:\home\me\build. The variable must therefore hold an absolute path. Unset and empty both throw.
std::filesystem::path BuildFolder() {
    const char* build = std::getenv("TAVURON_BUILD_DIR");
    if (!build || !*build) throw std::runtime_error("TAVURON_BUILD_DIR is not set");
    std::string unixPath = build;
    for (char& c : unixPath)
        if (c == '/') c = '\\';
    return std::filesystem::u8path("Z:" + unixPath);
}

std::filesystem::path Root() { return BuildFolder() / "update-root"; }

namespace {
// The temporary name holds the process id, so two test programs replacing one target do not write
// into the same temporary file. Threads of one process would share that name.
void WriteReplacing(const std::filesystem::path& target, const std::string& bytes) {
    std::filesystem::create_directories(target.parent_path());
    // Written aside and renamed so the server never reads half a file.
    const std::filesystem::path temp = target.wstring() + L".tmp" + std::to_wstring(::GetCurrentProcessId());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the check below also sees late write errors, and it
        // releases the file for the rename.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temp.u8string());
    }
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        throw std::runtime_error("cannot replace " + target.u8string());
}
}  // namespace

// The name may contain subfolders, which are created as needed.
void PutFile(const std::string& name, const std::string& bytes) {
    WriteReplacing(Root() / "upload" / std::filesystem::u8path(name), bytes);
}

void SetBehaviours(const std::string& owner, const std::string& jsonObject) {
    WriteReplacing(Root() / "behaviours.d" / std::filesystem::u8path(owner + ".json"), jsonObject);
}

std::vector<std::string> RequestLog() {
    std::ifstream in(Root() / "requests.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> RequestsFor(const std::string& path) {
    // The closing quote makes the match exact: "/a" finds neither "/a/b" nor "/a?x=1". The single
    // space after the colon must match how the server writes its JSON.
    const std::string needle = "\"path\": \"" + path + "\"";
    std::vector<std::string> found;
    for (const std::string& line : RequestLog())
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// Polls the whole log, so a request made before this call counts as well. With a timeout of zero
// it returns false without looking.
bool WaitForRequest(const std::string& path, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (!RequestsFor(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace testserver
