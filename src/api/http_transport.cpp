#include "api/http_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "api/root_certificates.hpp"
#include "platform/utf8.hpp"

namespace vorn::http {
namespace {

constexpr long kMaxRedirects = 10;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void init_curl_once() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("HTTP client: ") + curl_easy_strerror(code));
    }
}

bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

bool is_header_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != ':';
    });
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    // Freed also when the copy finds no memory.
    const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
    return std::string(owned.get());
}

// libcurl also reads "http:/host" and "http:///host" as naming a host, so a base URL without
// one would borrow the first word of the path appended to it.
bool spells_an_authority(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view rest = text.substr(colon + 1);
    return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

struct Target {
    std::string url;  // in libcurl's own spelling
    Origin origin;
};

// An absolute http or https URL with a host; none when unusable.
std::optional<Target> usable_target(const std::string& text) {
    // Raw control bytes could end the line early and smuggle a second header or request onto
    // the wire.
    if (utf8::has_control_bytes(text) || !spells_an_authority(text)) return std::nullopt;
    CurlUrl url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Target target;
    target.origin.scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (target.origin.scheme != "http" && target.origin.scheme != "https") return std::nullopt;
    target.origin.host = url_part(url.get(), CURLUPART_HOST);
    if (target.origin.host.empty()) return std::nullopt;
    std::ranges::transform(target.origin.host, target.origin.host.begin(), ascii_lower);
    target.origin.port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    target.url = url_part(url.get(), CURLUPART_URL);
    if (target.url.empty()) return std::nullopt;
    return target;
}

// Where a redirect's Location leads from `from`, read as libcurl reads it when it follows one.
std::optional<Target> redirect_target(const Target& from, const std::string& location) {
    CurlUrl url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, from.url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::nullopt;
    return usable_target(url_part(url.get(), CURLUPART_URL));
}

// The URL as an error text may show it: error texts reach the screen and the page's console,
// so a password written into the URL stays out of them, and so does the query, which on a
// storage URL carries the signature that grants access to the save.
std::string shown_url(const std::string& text) {
    CurlUrl url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return text;
    bool changed = false;
    for (const CURLUPart part : {CURLUPART_PASSWORD, CURLUPART_QUERY}) {
        if (url_part(url.get(), part).empty()) continue;
        if (curl_url_set(url.get(), part, nullptr, 0) != CURLUE_OK) return {};
        changed = true;
    }
    return changed ? url_part(url.get(), CURLUPART_URL) : text;
}

// Redirects are followed here, not by libcurl, so no failure of libcurl's is one of following.
std::string_view failure_phrase(CURLcode code, bool stalled) {
    if (stalled) return kStalled;
    if (code == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    return "error sending request";
}

std::string_view body_failure_phrase(CURLcode code, bool stalled) {
    if (stalled) return kStalled;
    if (code == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    return "error reading response body";
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// What the header and body callbacks learn while one exchange runs.
struct Exchange {
    BodyInterest interest = BodyInterest::Always;
    long status = 0;
    bool has_location = false;
    bool final_headers_done = false;
    bool body_skipped = false;
    // The headers of a redirect to follow arrived; its body is not wanted.
    bool redirect = false;
    std::string location;
    std::optional<std::uint64_t> content_length;
    std::string body;
    BodySink* sink = nullptr;
    std::optional<std::uint64_t> max_body;
    // What the final answer's body may hold, known once its headers are.
    std::optional<std::uint64_t> body_limit;
    std::optional<std::uint64_t> read_up_to;
    std::uint64_t received = 0;
    // The body's first read_up_to bytes arrived, and the exchange ended there.
    bool cut_short = false;
    // The limit the body was found or announced to pass.
    std::optional<std::uint64_t> too_large_beyond;
    // Header bytes, which libcurl's progress counts leave out.
    std::uint64_t header_bytes = 0;
    std::optional<StallWatch> stall_watch;
    bool stalled = false;
};

bool too_large(Exchange& ex, std::optional<std::uint64_t> limit, std::uint64_t length) {
    if (!limit || length <= *limit) return false;
    ex.too_large_beyond = limit;
    return true;
}

// Called by libcurl as bytes move and about once a second while none do; a non-zero answer
// ends the exchange.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::uint64_t moved =
        static_cast<std::uint64_t>(received) + static_cast<std::uint64_t>(sent) + ex->header_bytes;
    ex->stalled = ex->stall_watch->stalled(StallWatch::Clock::now(), moved);
    return ex->stalled ? 1 : 0;
}

bool is_redirect(const Exchange& ex) {
    return ex.status >= 300 && ex.status <= 399 && ex.has_location;
}

bool wants_body(const Exchange& ex) {
    switch (ex.interest) {
        case BodyInterest::Always:
            return true;
        case BodyInterest::NotOnUnauthorized:
            return ex.status != 401;
        case BodyInterest::OnlyOnSuccess:
            return is_success(ex.status);
        case BodyInterest::NotOnSuccess:
            return !is_success(ex.status);
    }
    return true;
}

// A header's number, white space around it allowed; none when it is not all digits. A number
// past what 64 bits hold reads as the largest they do, which no bound allows.
std::optional<std::uint64_t> decimal_value(std::string_view text) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    std::uint64_t value = 0;
    for (const char c : text.substr(first, last + 1 - first)) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
    }
    return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    ex->header_bytes += line.size();
    if (line.starts_with("HTTP/")) {
        ex->status = 0;
        ex->has_location = false;
        ex->final_headers_done = false;
        ex->content_length.reset();
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            long status = 0;
            for (char c : rest.substr(0, 3)) {
                if (c < '0' || c > '9') break;
                status = status * 10 + (c - '0');
            }
            ex->status = status;
        }
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // Interim answers (1xx) are not the answer.
        if (ex->status < 200) return line.size();
        if (is_redirect(*ex)) {
            ex->redirect = true;
            return 0;  // ends the exchange here
        }
        ex->final_headers_done = true;
        if (!wants_body(*ex)) {
            ex->body_skipped = true;
            return 0;
        }
        if (!ex->content_length) {
            ex->body_limit = ex->max_body;
            return line.size();
        }
        if (too_large(*ex, ex->max_body, *ex->content_length)) return 0;
        // libcurl stops at the announced length, unless the body comes in chunks as well.
        ex->body_limit = ex->content_length;
        if (ex->sink != nullptr) ex->sink->expect(*ex->content_length);
        return line.size();
    }
    constexpr std::string_view kContentLength = "content-length:";
    if (equals_ignoring_case(line.substr(0, kContentLength.size()), kContentLength)) {
        ex->content_length = decimal_value(line.substr(kContentLength.size()));
        return line.size();
    }
    constexpr std::string_view kLocation = "location:";
    if (equals_ignoring_case(line.substr(0, kLocation.size()), kLocation)) {
        std::string_view value = line.substr(kLocation.size());
        const std::size_t first = value.find_first_not_of(" \t\r\n");
        ex->has_location = first != std::string_view::npos;
        if (ex->has_location) {
            value = value.substr(first, value.find_last_not_of(" \t\r\n") + 1 - first);
            // No exception may unwind through libcurl: without memory the exchange ends here.
            try {
                ex->location.assign(value);
            } catch (...) {
                return 0;
            }
        }
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t arrived = size * count;
    std::size_t wanted = arrived;
    if (ex->read_up_to) {
        wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(arrived, *ex->read_up_to - ex->received));
        ex->cut_short = ex->received + wanted == *ex->read_up_to;
    }
    ex->received += wanted;
    if (too_large(*ex, ex->body_limit, ex->received)) return 0;
    // Returning less than arrived ends the exchange.
    const std::size_t taken = ex->cut_short ? 0 : arrived;
    if (ex->sink != nullptr) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(data), wanted);
        return ex->sink->take(bytes) ? taken : 0;
    }
    // No exception may unwind through libcurl: a body too large to hold breaks off instead.
    try {
        ex->body.append(data, wanted);
    } catch (...) {
        return 0;
    }
    return taken;
}

// The body to send, readable again from the start when a redirect repeats the request.
struct Upload {
    std::string_view bytes;
    std::size_t offset = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, upload->bytes.size() - upload->offset);
    std::memcpy(buffer, upload->bytes.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* upload = static_cast<Upload*>(user);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > upload->bytes.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    upload->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool append(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list.release();  // the same list, now one line longer
    list.reset(head);
    return true;
}

// One request of a chain of redirects, as it goes out.
struct Hop {
    Method method = Method::Get;
    // Plain, not optional: no body goes out as an empty one, and with the library's assertions
    // on GCC 12 takes a copied optional's value for uninitialised (a false alarm).
    std::string_view body;
    std::vector<Header> headers;
    const std::string* bearer_token = nullptr;
};

// As browsers do: 301 and 302 turn a POST into a GET, 303 turns anything into a GET, and the
// other redirects repeat the request as it was.
bool switches_to_get(long status, Method method) {
    if (method == Method::Get) return false;
    return status == 303 || (method == Method::Post && (status == 301 || status == 302));
}

// The headers that describe a body, which a request turned into a GET no longer has.
bool describes_body(std::string_view name) {
    return std::ranges::any_of(
        std::initializer_list<std::string_view>{"content-type", "content-encoding",
                                                "content-language", "content-location"},
        [name](std::string_view known) { return equals_ignoring_case(name, known); });
}

std::string for_url(const Target& target) {
    return " for url (" + shown_url(target.url) + ")";
}

// Sends one hop and reads its answer into `ex`; none when libcurl refuses a setting, since a
// refused option would silently drop it (a token over libcurl's length limit would leave the
// request unauthenticated), so the request is not sent at all.
std::optional<CURLcode> perform(CURL* curl, const Hop& hop, const std::string& url,
                                std::optional<std::chrono::milliseconds> timeout,
                                std::optional<std::chrono::milliseconds> stall_after,
                                Exchange& ex) {
    HeaderList headers(nullptr, &curl_slist_free_all);
    for (const Header& header : hop.headers) {
        // "Name:" with nothing after it would remove the header instead of sending it empty.
        std::string line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append(headers, line)) return std::nullopt;
    }
    // A storage URL gets the bytes at once, not after a wait for "100 Continue".
    if (hop.method == Method::Put && !append(headers, "Expect:")) return std::nullopt;

    // Reset keeps the connection pool, so the requests of one client may reuse connections.
    curl_easy_reset(curl);
    Upload upload{hop.body, 0};
    const std::string_view pem = root_certificates_pem();
    curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};

    CURLcode refused = CURLE_OK;
    auto set = [&refused](CURLcode code) {
        if (refused == CURLE_OK) refused = code;
    };
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots));
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    if (timeout)
        set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count())));
    if (stall_after) {
        ex.stall_watch.emplace(*stall_after, StallWatch::Clock::now());
        set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress));
        set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex));
        set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    }
    if (hop.bearer_token != nullptr) {
        set(curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER));
        set(curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, hop.bearer_token->c_str()));
    }
    if (headers) set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex));

    switch (hop.method) {
        case Method::Get:
            set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
            break;
        case Method::Post:
            set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
            set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(upload.bytes.size())));
            // Never null: a null body would make libcurl read the body from stdin.
            set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                                 upload.bytes.empty() ? "" : upload.bytes.data()));
            break;
        case Method::Put:
            set(curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L));
            set(curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                                 static_cast<curl_off_t>(upload.bytes.size())));
            set(curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read));
            set(curl_easy_setopt(curl, CURLOPT_READDATA, &upload));
            set(curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &on_seek));
            set(curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload));
            break;
    }
    if (refused != CURLE_OK) return std::nullopt;
    return curl_easy_perform(curl);
}

// The answer of the last hop, or the failure that kept it from arriving.
Outcome conclude(CURLcode code, Exchange& ex, const std::string& where) {
    if (ex.too_large_beyond)
        return std::unexpected("answer too large (more than " +
                               std::to_string(*ex.too_large_beyond) + " bytes)" + where);
    Response response;
    response.status = static_cast<std::uint16_t>(ex.status);
    if (code == CURLE_OK || ex.cut_short) {
        response.body = std::move(ex.body);
        return response;
    }
    if (ex.body_skipped) {
        response.body_read = false;
        return response;
    }
    if (ex.final_headers_done) {
        response.body = std::move(ex.body);
        response.body_failure = std::string(body_failure_phrase(code, ex.stalled));
        return response;
    }
    return std::unexpected(std::string(failure_phrase(code, ex.stalled)) + where);
}

}  // namespace

std::optional<std::string> append_path(const std::string& base, std::string_view path) {
    std::string joined = base + std::string(path);
    const std::optional<Target> alone = usable_target(base);
    const std::optional<Target> whole = usable_target(joined);
    if (!alone || !whole || alone->origin != whole->origin) return std::nullopt;
    return joined;
}

struct Client::Handle {
    CurlHandle curl{nullptr, &curl_easy_cleanup};
};

Client::Client(Settings settings) : settings_(settings), handle_(std::make_unique<Handle>()) {
    init_curl_once();
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl) throw std::runtime_error("HTTP client: could not create a handle");
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Redirects are followed here rather than by libcurl, which would carry a POST's content type
// over to the GET that follows and has no rule for the token of its own.
Outcome Client::send(const Request& request) {
    std::optional<Target> target = usable_target(request.url);
    if (!target) return std::unexpected(std::string(kBuilderError));
    if (request.bearer_token && !is_header_value(*request.bearer_token))
        return std::unexpected(std::string(kBuilderError) + for_url(*target));
    for (const Header& header : request.headers) {
        if (!is_header_name(header.name) || !is_header_value(header.value))
            return std::unexpected(std::string(kBuilderError) + for_url(*target));
    }

    Hop hop{request.method, request.body.value_or(std::string_view{}), request.headers,
            request.bearer_token ? &*request.bearer_token : nullptr};
    const auto start = std::chrono::steady_clock::now();
    CURL* curl = handle_->curl.get();
    for (long redirects = 0;; ++redirects) {
        const std::string where = for_url(*target);
        std::optional<std::chrono::milliseconds> left;
        if (settings_.timeout) {
            left = *settings_.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start);
            if (left->count() <= 0) return std::unexpected("operation timed out" + where);
        }
        Exchange ex;
        ex.interest = request.body_interest;
        ex.sink = request.body_sink;
        ex.max_body = request.max_body_bytes;
        ex.read_up_to = request.read_body_up_to;
        const std::optional<CURLcode> code =
            perform(curl, hop, target->url, left, settings_.stall_after, ex);
        if (!code) return std::unexpected(std::string(kBuilderError) + where);
        if (!ex.redirect) return conclude(*code, ex, where);
        if (redirects == kMaxRedirects) return std::unexpected("too many redirects" + where);

        std::optional<Target> next = redirect_target(*target, ex.location);
        if (!next) return std::unexpected("error following redirect" + where);
        if (switches_to_get(ex.status, hop.method)) {
            hop.method = Method::Get;
            hop.body = {};
            std::erase_if(hop.headers, [](const Header& h) { return describes_body(h.name); });
        }
        // Once the chain leaves the token's origin the token stays behind, also on the way back.
        if (next->origin != target->origin) hop.bearer_token = nullptr;
        target = std::move(next);
    }
}

}  // namespace vorn::http
