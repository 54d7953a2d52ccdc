#pragma once

// The reference save-sync server over HTTP, in-process for tests and behind vorn-devserver for
// local use. Every endpoint is answered by SyncService; this layer adds the sockets, a log of
// the requests it saw and faults that tests switch on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_server/sync_service.hpp"

namespace vorn::fake_server {

enum class BodyFault : std::uint8_t {
    None,
    Malformed,     // the body becomes text that is not JSON
    Empty,         // the body is dropped, the status kept
    BreakMidBody,  // the full length is announced, half is sent, then the connection closes
    CorruptBytes,  // one byte of the body changes (a download whose hash no longer matches)
};

// A fault applies to the next `times` requests whose method and path match (`times` of zero or
// less: to every one). A "*" in the path stands for any run of characters.
struct Fault {
    std::string method;  // empty: any method
    std::string path;
    int times = 1;
    std::chrono::milliseconds delay{0};
    // Answer this status and `body` instead of running the endpoint.
    std::optional<int> status;
    std::string body;
    BodyFault body_fault = BodyFault::None;
    // Rewrites the endpoint's body before it is sent.
    std::function<std::string(std::string)> rewrite_body;
    // Runs on the server's thread before the endpoint, while the client waits for the answer.
    std::function<void()> before_answer;
};

// A fault that answers `status` with `body` in place of the endpoint.
Fault status_fault(std::string method, std::string path, int status, std::string body = {});
// A fault that spoils the endpoint's own answer.
Fault body_fault(std::string method, std::string path, BodyFault kind);

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string body;  // as the client sent it
    int status = 0;
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Binds (port 0: any free port) and serves on threads of its own until stop(); false when
    // the address cannot be bound.
    bool start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();
    int port() const { return port_; }
    // "http://host:port", without a trailing slash.
    std::string base_url() const;

    SyncService& service() { return service_; }

    void add_fault(Fault fault);
    void clear_faults();
    std::vector<LoggedRequest> requests() const;
    void clear_requests();

private:
    struct Http;

    SyncService service_;
    std::unique_ptr<Http> http_;
    std::string host_;
    int port_ = 0;
};

}  // namespace vorn::fake_server
