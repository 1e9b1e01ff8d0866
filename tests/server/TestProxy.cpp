/*
 * Tells tests where the proxy's ports are, reads its access log, puts scripts into its folder and
 * writes the current user's proxy settings to the registry. The log and the scripts lie below
 * testserver::BuildFolder(), so those calls throw when the build folder is not set. The settings
 * value is put together in memory by the append helpers and then stored with one registry call, so
 * a reader does not see half of it.
 */
#include "server/TestProxy.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/UpdateServer.h"

namespace testproxy {

namespace {

std::filesystem::path ProxyFolder() { return testserver::BuildFolder() / "test-proxy"; }

// Low byte first, whatever the host's byte order: 0x102 becomes 02 01 00 00.
void AppendDword(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The length counts bytes and no terminator follows; an empty text is just four zero bytes.
void AppendText(std::string& out, const std::string& text) {
    AppendDword(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

}  // namespace

int ProxyPort() { return TAVURON_TEST_PROXY_PORT; }
int BasicPort() { return TAVURON_TEST_PROXY_BASIC_PORT; }
int NtlmPort() { return TAVURON_TEST_PROXY_NTLM_PORT; }
int ScriptPort() { return TAVURON_TEST_PROXY_SCRIPT_PORT; }
int RelayPort() { return TAVURON_TEST_PROXY_RELAY_PORT; }
int DeadPort() { return TAVURON_TEST_PROXY_DEAD_PORT; }
std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> AccessLog() {
    // A log that cannot be opened gives an empty list, not an error.
    std::ifstream in(ProxyFolder() / "access.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> LogLines(int port, const std::string& method, const std::string& target) {
    // The spaces on both sides make whole fields match: a search for target localhost:80 does not
    // find localhost:8080.
    const std::string needle = " " + std::to_string(port) + " " + method + " " + target + " ";
    std::vector<std::string> found;
    for (const std::string& line : AccessLog())
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

void PutScript(const std::string& name, const std::string& text) {
    const std::filesystem::path target = ProxyFolder() / "scripts" / name;
    // Also makes the scripts folder on first use; a folder that already exists is no error.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + target.u8string());
}

std::string ScriptUrl(const std::string& name) { return "http://" + Address(ScriptPort()) + "/" + name; }

void WriteSettings(const Settings& settings) {
    // Flags: 1 direct, 2 proxy, 4 script address, 8 discovery.
    std::uint32_t flags = 1;
    // Bits add up: a proxy together with discovery gives 1 + 2 + 8 = 11.
    if (!settings.proxy.empty()) flags |= 2;
    if (!settings.scriptUrl.empty()) flags |= 4;
    if (settings.autoDetect) flags |= 8;
    // Raised before use, so the first value written by a process carries 0x101 and the next 0x102.
    static std::uint32_t counter = 0x100;
    std::string value;
    AppendDword(value, 0x46);
    AppendDword(value, ++counter);
    AppendDword(value, flags);
    AppendText(value, settings.proxy);
    AppendText(value, settings.bypass);
    AppendText(value, settings.scriptUrl);
    value.append(32, '\0');  // what the settings page leaves after the texts
    HKEY key = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER,
                                       L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                                       nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    // Registry calls return their error code directly, so GetLastError() is not used here.
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot open the Connections key: " + std::to_string(status));
    status = ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                              reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size()));
    ::RegCloseKey(key);
    // Checked after the key is closed, so throwing does not leak the handle.
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write DefaultConnectionSettings: " + std::to_string(status));
}

// Default settings give flags 1 and three empty texts: 12 bytes of numbers, 12 of zero lengths and
// 32 of padding, 56 in all.
void WriteNoProxy() { WriteSettings(Settings{}); }

}  // namespace testproxy
