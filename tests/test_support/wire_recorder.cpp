/*
 * Accepts one connection on a loopback port picked by the system, keeps the head of the request as
 * raw bytes and sends back a fixed answer. The constructor listens before it starts the thread, so
 * a client can connect at once. The thread alone writes received_, and received joins it before
 * reading that string.
 */
#include "test_support/wire_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vorn::test {

WireRecorder::WireRecorder(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* generic = static_cast<sockaddr*>(static_cast<void*>(&address));
    if (listener_ < 0 || ::bind(listener_, generic, length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, generic, &length) != 0) {
        std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[4096];
        // Searches all the bytes so far, since the blank line may be split between two recv calls.
        while (received_.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        if (auto end = received_.find("\r\n\r\n"); end != std::string::npos) {
            // The last recv may also have brought part of a body; the 4 keeps the blank line
            // itself.
            received_.resize(end + 4);
        }
        (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
    });
}

WireRecorder::~WireRecorder() {
    // Ends an accept that never got a connection.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::string WireRecorder::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string WireRecorder::received() {
    // A second call finds the thread already joined and returns the same bytes.
    if (thread_.joinable()) thread_.join();
    return received_;
}

}  // namespace vorn::test
