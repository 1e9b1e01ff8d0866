/*
 * Binds a loopback listener and runs one thread that accepts clients and keeps their sockets in a
 * list. The destructor stops that thread through the listener and then closes the clients.
 */
#include "server/SilentProxy.h"

#include <ws2tcpip.h>

namespace testproxy {

SilentProxy::SilentProxy() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below reads the choice back.
    address.sin_port = 0;
    int length = sizeof(address);
    // Failure at one of these steps leaves port_ at 0 and starts no thread.
    if (listener_ != INVALID_SOCKET && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener_, 16) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ::ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
}

SilentProxy::~SilentProxy() {
    // Closing the listener makes the blocked accept() fail, which ends Accept(); joining first
    // would wait forever.
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (SOCKET s : held_) ::closesocket(s);
    }
    ::WSACleanup();
}

void SilentProxy::Accept() {
    for (;;) {
        const SOCKET client = ::accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        // Held open, never read from and never answered.
        std::lock_guard<std::mutex> guard(mutex_);
        held_.push_back(client);
        ++accepted_;
    }
}

}  // namespace testproxy
