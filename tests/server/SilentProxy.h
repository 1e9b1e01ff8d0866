// A "proxy" on loopback that takes every connection and never answers, as a hung company
// proxy does: clients wait until their own time limit.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testproxy {

class SilentProxy {
public:
    // Listens on 127.0.0.1 on a port the system picks.
    SilentProxy();
    ~SilentProxy();
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    bool Listening() const { return port_ != 0; }
    int Port() const { return port_; }
    // Connections taken so far.
    int Accepted() const { return accepted_.load(); }

private:
    void Accept();

    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<SOCKET> held_;
};

}  // namespace testproxy
