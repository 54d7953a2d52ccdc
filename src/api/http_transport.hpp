#pragma once

// The HTTP client under the API client and the storage transfers. The only code that knows
// libcurl is behind this header, in http_transport.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/stall_watch.hpp"

namespace vorn::http {

enum class Method : std::uint8_t { Get, Post, Put };

// The failure text of a request that cannot be formed: an unusable URL, header or setting.
inline constexpr std::string_view kBuilderError = "builder error";

// Which answers are worth reading past their headers. The others end the exchange there.
enum class BodyInterest : std::uint8_t { Always, NotOnUnauthorized, OnlyOnSuccess, NotOnSuccess };

struct Header {
    std::string name;
    std::string value;
};

// Takes the body of the final answer as it arrives, in place of Response::body, so that a
// large one need not be copied each time a growing string moves. Called on the sending thread.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The length the answer announces, before its first bytes; not called when it names none.
    // Only a hint: the bytes that come decide.
    virtual void expect(std::uint64_t length) noexcept = 0;
    // False when the bytes cannot be kept; the body then counts as broken off.
    virtual bool take(std::span<const std::uint8_t> bytes) noexcept = 0;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent as bearer authorization to the scheme, host and port of `url` only: a redirect
    // anywhere else leaves it behind.
    std::optional<std::string> bearer_token;
    std::vector<Header> headers;
    // The body, sent whole with its length; Get never carries one.
    std::optional<std::string_view> body;
    BodyInterest body_interest = BodyInterest::Always;
    // Where the body goes when it is read; none: into Response::body.
    BodySink* body_sink = nullptr;
    // An answer whose body is announced or found longer ends the exchange with a failure
    // that says it was too large, as soon as that is known: an announced length before any of
    // the body is read. A body is never let run past the length its answer announces.
    std::optional<std::uint64_t> max_body_bytes;
    // Only this much of the body is wanted: once it has arrived the exchange ends there, and
    // the answer counts as read.
    std::optional<std::uint64_t> read_body_up_to;
};

struct Response {
    std::uint16_t status = 0;
    std::string body;  // empty when the request had a sink
    // False when the body was left unread by the request's interest.
    bool body_read = true;
    // Set when the body broke off (or ran out of time) after the headers had arrived.
    std::optional<std::string> body_failure;
};

// A failure before an answer's status arrived: the client's one-line description, such as
// "error sending request for url (...)" or "builder error". Never holds the token.
using Outcome = std::expected<Response, std::string>;

struct Settings {
    // The whole exchange, connecting to last body byte; none waits as long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
    // An exchange that moves fewer than kStallBelowBytes, both ways together, in any span this
    // long ends as stalled, however long it may take in all; none never gives up on one. A
    // trickle would otherwise hold a transfer, and the thread that waits on it, for ever.
    std::optional<std::chrono::milliseconds> stall_after = std::nullopt;
};

// The failure text of an exchange that stopped moving, before or after its answer's headers.
inline constexpr std::string_view kStalled = "transfer stalled";

// `base` followed directly by `path`, when `base` on its own is an absolute http or https URL
// that names a host and the joined text still names that one; none otherwise. The base is
// judged alone because one without a host borrows it from the path: "http:" + "/api/x" would
// go to the host "api".
std::optional<std::string> append_path(const std::string& base, std::string_view path);

// One connection-reusing client. Redirects are followed (at most 10 in a row), only http and
// https are spoken, and server certificates are checked against the compiled-in roots.
// Not shared between threads.
class Client {
public:
    // Fails only on a set-up fault of the HTTP library itself; it then throws.
    explicit Client(Settings settings);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Outcome send(const Request& request);

private:
    struct Handle;
    Settings settings_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace vorn::http
