/*
 * Puts the in-memory service behind a real HTTP server on its own thread and lets tests spoil
 * chosen answers. One handler serves the registered methods: it converts the request, takes the
 * first matching fault, gets an answer from the fault or the service, alters the body if asked,
 * logs the exchange and sends it. Faults and the log are shared between the test's thread and the
 * server's threads, so a mutex guards them. start() binds before it launches the thread, and
 * stop() joins it.
 */
#include "fake_server/fake_server.hpp"

#include <httplib.h>

#include <mutex>
#include <thread>
#include <utility>

namespace vorn::fake_server {
namespace {

// '*' stands for any run of characters, '/' included.
bool path_matches(std::string_view pattern, std::string_view path) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == path;
    if (!path.starts_with(pattern.substr(0, star))) return false;
    const std::string_view rest = pattern.substr(star + 1);
    for (std::size_t from = star; from <= path.size(); ++from) {
        if (path_matches(rest, path.substr(from))) return true;
    }
    return false;
}

std::string content_type_of(const std::string& body) {
    const bool json = !body.empty() && (body.front() == '{' || body.front() == '[');
    return json ? "application/json" : "text/plain";
}

}  // namespace

// With a status set, the service never sees the request and its state stays as it was.
Fault status_fault(std::string method, std::string path, int status, std::string body) {
    Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.status = status;
    fault.body = std::move(body);
    return fault;
}

// The status stays unset, so the service still handles the request with all its effects; only the
// body sent back is damaged.
Fault body_fault(std::string method, std::string path, BodyFault kind) {
    Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.body_fault = kind;
    return fault;
}

struct FakeServer::Http {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;  // guards faults and log
    std::vector<Fault> faults;
    std::vector<LoggedRequest> log;

    // Faults are tried in the order they were added, and an empty method matches any. A positive
    // times counts down and removes the fault at zero: with 2, the second match erases it. A fault
    // added with times 0 stays until cleared.
    std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!it->method.empty() && it->method != method) continue;
            if (!path_matches(it->path, path)) continue;
            // Copied before the erase below can destroy it, which also lets the handler use the
            // fault without holding the lock.
            Fault fault = *it;
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }
};

FakeServer::FakeServer() : service_("http://127.0.0.1"), http_(std::make_unique<Http>()) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        ServiceRequest request{req.method,
                               req.path,
                               {},
                               req.get_header_value("Authorization"),
                               req.get_header_value("Host"),
                               req.body};
        // A repeated query key keeps its first value.
        for (const auto& [key, value] : req.params)
            request.query.try_emplace(key, value);

        const std::optional<Fault> fault = http_->take_fault(req.method, req.path);
        // Both steps come before the service is called, so its state can still change during the
        // wait. The lock is free here, so before_answer may add faults or read the log.
        if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
        if (fault && fault->before_answer) fault->before_answer();

        ServiceAnswer answer;
        if (fault && fault->status) {
            answer = {*fault->status, fault->body, content_type_of(fault->body)};
        } else {
            answer = service_.handle(request);
        }
        const BodyFault body_fault = fault ? fault->body_fault : BodyFault::None;
        // Copies the stored bytes into the answer before they are altered, so the service's own
        // copy stays intact. Clearing the pointer makes the code below send the altered body.
        if (answer.stored_body &&
            (body_fault != BodyFault::None || (fault && fault->rewrite_body))) {
            answer.body = *std::exchange(answer.stored_body, nullptr);
        }
        // Runs before the body fault, so it sees the original bytes, and Malformed or Empty then
        // discards its result.
        if (fault && fault->rewrite_body) answer.body = fault->rewrite_body(answer.body);
        switch (body_fault) {
            case BodyFault::Malformed:
                answer.body = "{\"malformed\":";
                break;
            case BodyFault::Empty:
                answer.body.clear();
                break;
            case BodyFault::CorruptBytes:
                if (answer.body.empty()) {
                    answer.body.push_back('\x01');
                } else {
                    // Changes one byte in the middle and keeps the length, so only a check of the
                    // content can notice.
                    answer.body[answer.body.size() / 2] ^= 0x5a;
                }
                break;
            case BodyFault::None:
            case BodyFault::BreakMidBody:
                break;
        }
        {
            // Logged before sending, so a client that has its answer can already find the request
            // in requests().
            std::lock_guard lock(http_->mutex);
            http_->log.push_back({req.method, req.path, req.body, answer.status});
        }

        res.status = answer.status;
        if (body_fault == BodyFault::BreakMidBody) {
            // Half of a body under two bytes would be nothing, so 64 spaces replace it: 64 bytes
            // are announced and 32 sent.
            std::string body = answer.body.size() < 2 ? std::string(64, ' ') : answer.body;
            const std::size_t length = body.size();
            res.set_content_provider(
                length, answer.content_type,
                [body = std::move(body)](std::size_t, std::size_t, httplib::DataSink& sink) {
                    sink.write(body.data(), body.size() / 2);
                    return false;  // closes the connection with the body unfinished
                });
            return;
        }
        if (answer.stored_body) {
            // Read before the capture below moves the pointer away.
            const std::size_t length = answer.stored_body->size();
            res.set_content_provider(
                length, answer.content_type,
                [body = std::move(answer.stored_body)](std::size_t offset, std::size_t size,
                                                       httplib::DataSink& sink) {
                    return sink.write(body->data() + offset, size);
                });
            return;
        }
        res.set_content(answer.body, answer.content_type);
    };
    // Headers and body go out in separate writes; without this each answer waits on a delayed ACK.
    http_->server.set_tcp_nodelay(true);
    // One catch-all pattern for each method leaves all routing to the service.
    http_->server.Get(".*", serve);
    http_->server.Post(".*", serve);
    http_->server.Put(".*", serve);
    http_->server.Delete(".*", serve);
    http_->server.Patch(".*", serve);
}

FakeServer::~FakeServer() {
    stop();
}

// Port 0 asks the system for a free port. Binding on the caller's thread lets a taken port be
// reported as false, and the port is known before the first request is served.
bool FakeServer::start(const std::string& host, int port) {
    if (port == 0) {
        port = http_->server.bind_to_any_port(host);
        if (port < 0) return false;
    } else if (!http_->server.bind_to_port(host, port)) {
        return false;
    }
    host_ = host;
    port_ = port;
    service_.set_fallback_base_url(base_url());
    http_->thread = std::thread([this] { http_->server.listen_after_bind(); });
    // Polls for about five seconds at most, so that a true result means the server is already
    // running.
    for (int waited = 0; !http_->server.is_running() && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return http_->server.is_running();
}

// Does nothing before a start or on a second call, so the destructor can call it after an explicit
// stop. The join matters because destroying a joinable thread would end the program.
void FakeServer::stop() {
    if (!http_->thread.joinable()) return;
    http_->server.stop();
    http_->thread.join();
}

std::string FakeServer::base_url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

void FakeServer::add_fault(Fault fault) {
    std::lock_guard lock(http_->mutex);
    http_->faults.push_back(std::move(fault));
}

void FakeServer::clear_faults() {
    std::lock_guard lock(http_->mutex);
    http_->faults.clear();
}

// Returns a copy, so the caller can walk it while further requests are being logged.
std::vector<LoggedRequest> FakeServer::requests() const {
    std::lock_guard lock(http_->mutex);
    return http_->log;
}

void FakeServer::clear_requests() {
    std::lock_guard lock(http_->mutex);
    http_->log.clear();
}

}  // namespace vorn::fake_server
