// Access for tests to the test proxy that the `test_proxy` CTest fixture runs (squid on
// loopback, see tests/server/start-proxy.sh), and the current user's proxy settings as
// Windows' settings page writes them.
#pragma once

#include <string>
#include <vector>

namespace testproxy {

int ProxyPort();   // lets everyone through
int BasicPort();   // asks for a password, Basic only
int NtlmPort();    // asks for an NTLM sign-in only (squid's test helper takes any)
int ScriptPort();  // plain HTTP server of proxy scripts
int RelayPort();   // free for a test's own relay to the proxy
int DeadPort();    // nothing listens here
// "127.0.0.1:PORT"
std::string Address(int port);

// squid's access log: "<time> <client> <proxy port> <method> <target> <status> <user>".
std::vector<std::string> AccessLog();
// Lines of that log for `method` to `target` ("localhost:PORT" for CONNECT) through `port`.
std::vector<std::string> LogLines(int port, const std::string& method, const std::string& target);

// A proxy script served at ScriptUrl(name).
void PutScript(const std::string& name, const std::string& text);
std::string ScriptUrl(const std::string& name);

// HKCU "...\Internet Settings\Connections" DefaultConnectionSettings, the binary value the
// settings page writes and WinHTTP reads (Wine ignores ProxyEnable/ProxyServer).
struct Settings {
    bool autoDetect = false;
    std::string proxy;      // "host:port", or WinHTTP's list forms
    std::string bypass;     // "a;*.b;<local>"
    std::string scriptUrl;  // proxy script address
};
void WriteSettings(const Settings& settings);
// Direct connection, nothing to discover: Windows has no proxy set.
void WriteNoProxy();

}  // namespace testproxy
