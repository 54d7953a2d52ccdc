#pragma once

// An HTTP server for tests, in-process on 127.0.0.1 at a free port: it answers each request as
// the test scripted it and records what it received. Answers can be delayed, trickle, break off
// mid-body, never end or redirect. Unscripted requests get 404 with the body "no script". Up to 32
// requests are handled at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace vorn::test {

struct RecordedRequest {
    std::string method;
    std::string path;                                          // decoded, without the query
    std::string target;                                        // as it stood on the request line
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    int remote_port = 0;  // the same port for requests on one connection

    // The first header of that name (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";  // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before anything of the answer is sent.
    std::chrono::milliseconds delay{0};
    // When set, Content-Length announces this many bytes but only `body` is sent; the
    // connection is closed `stall` later, so the body breaks off.
    std::optional<std::size_t> announced_length;
    std::chrono::milliseconds stall{0};
    // When set, the body goes out `trickle_piece` bytes at a time, this long apart: slow, but
    // moving.
    std::chrono::milliseconds trickle{0};
    std::size_t trickle_piece = 1;
    // When set, the body goes out in chunks with no length announced; when endless, again and
    // again until the client leaves, or kEndlessBytes have gone: past any bound under test, and
    // so a test without its bound fails instead of waiting for ever.
    bool chunked = false;
    bool endless = false;
    static constexpr std::size_t kEndlessBytes = std::size_t{256} << 20;

    static ScriptedResponse json(int status, std::string body);
    static ScriptedResponse text(int status, std::string body);
    static ScriptedResponse redirect(int status, std::string location);
};

class HttpTestServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
    // Https serves a self-signed certificate made for this server, which no client trusts.
    enum class Scheme : std::uint8_t { Http, Https };

    explicit HttpTestServer(Scheme scheme = Scheme::Http);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https)
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Every request of this method and path gets this answer (the latest script wins).
    void on(std::string method, std::string path, ScriptedResponse response);
    void on(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // The body bytes that every endless answer together sent: far short of kEndlessBytes when
    // each client left early.
    std::size_t endless_bytes_sent() const { return endless_bytes_sent_; }
    // The one request received; fails the test when there was not exactly one.
    RecordedRequest only_request() const;

private:
    void answer(RecordedRequest request, httplib::Response& res);
    // Waits `duration`, or less when the server stops.
    void pause(std::chrono::milliseconds duration);
    bool stopping() const;

    Scheme scheme_;
    std::string certificate_dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> scripts_;
    std::vector<RecordedRequest> requests_;
    std::atomic<std::size_t> endless_bytes_sent_ = 0;
};

}  // namespace vorn::test
