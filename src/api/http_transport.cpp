#include "api/http_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "api/root_certificates.hpp"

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

// Raw control bytes in a URL or header could end the line early and smuggle a second header
// or request onto the wire.
bool has_control_bytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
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

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string copy(text);
    curl_free(text);
    return copy;
}

// An absolute http or https URL with a host, in curl's own spelling; none when unusable.
std::optional<std::string> usable_url(const std::string& text) {
    if (has_control_bytes(text)) return std::nullopt;
    CurlUrl url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (url_part(url.get(), CURLUPART_HOST).empty()) return std::nullopt;
    std::string normalized = url_part(url.get(), CURLUPART_URL);
    if (normalized.empty()) return std::nullopt;
    return normalized;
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

std::string_view failure_phrase(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "operation timed out";
        case CURLE_TOO_MANY_REDIRECTS:
            return "too many redirects";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "error following redirect";
        default:
            return "error sending request";
    }
}

std::string_view body_failure_phrase(CURLcode code) {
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
    std::string body;
};

// Interim answers (1xx) and redirects that will be followed are not the answer.
bool is_final(const Exchange& ex) {
    if (ex.status < 200) return false;
    return !(ex.status >= 300 && ex.status <= 399 && ex.has_location);
}

bool wants_body(const Exchange& ex) {
    switch (ex.interest) {
        case BodyInterest::Always:
            return true;
        case BodyInterest::NotOnUnauthorized:
            return ex.status != 401;
        case BodyInterest::OnlyOnSuccess:
            return is_success(ex.status);
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ex->status = 0;
        ex->has_location = false;
        ex->final_headers_done = false;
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
        if (is_final(*ex)) {
            ex->final_headers_done = true;
            if (!wants_body(*ex)) {
                ex->body_skipped = true;
                return 0;  // ends the exchange here
            }
        }
        return line.size();
    }
    constexpr std::string_view kLocation = "location:";
    if (line.size() >= kLocation.size() &&
        std::equal(kLocation.begin(), kLocation.end(), line.begin(), [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
        std::string_view value = line.substr(kLocation.size());
        ex->has_location = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    // No exception may unwind through libcurl: a body too large to hold breaks off instead.
    try {
        ex->body.append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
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

}  // namespace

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

Outcome Client::send(const Request& request) {
    std::optional<std::string> url = usable_url(request.url);
    if (!url) return std::unexpected("builder error");
    const std::string for_url = " for url (" + shown_url(*url) + ")";

    if (request.bearer_token && !is_header_value(*request.bearer_token)) {
        return std::unexpected("builder error" + for_url);
    }
    HeaderList headers(nullptr, &curl_slist_free_all);
    for (const Header& header : request.headers) {
        if (!is_header_name(header.name) || !is_header_value(header.value)) {
            return std::unexpected("builder error" + for_url);
        }
        // "Name:" with nothing after it would remove the header instead of sending it empty.
        std::string line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!append(headers, line)) return std::unexpected("builder error" + for_url);
    }
    // A storage URL gets the bytes at once, not after a wait for "100 Continue".
    if (request.method == Method::Put && !append(headers, "Expect:")) {
        return std::unexpected("builder error" + for_url);
    }

    CURL* curl = handle_->curl.get();
    // Reset keeps the connection pool, so the requests of one client may reuse connections.
    curl_easy_reset(curl);

    Exchange ex;
    ex.interest = request.body_interest;
    Upload upload{request.body.value_or(std::string_view{}), 0};
    const std::string_view pem = root_certificates_pem();
    curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};

    // A refused option would silently drop a setting (a token over libcurl's length limit
    // would leave the request unauthenticated), so the request is not sent at all.
    CURLcode refused = CURLE_OK;
    auto set = [&refused](CURLcode code) {
        if (refused == CURLE_OK) refused = code;
    };
    set(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots));
    set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    if (settings_.timeout) {
        set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(settings_.timeout->count())));
    }
    if (request.bearer_token) {
        // libcurl's own bearer authentication stays with the first host on redirects, where a
        // hand-made header would follow to any host.
        set(curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER));
        set(curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str()));
    }
    if (headers) set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex));

    switch (request.method) {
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

    if (refused != CURLE_OK) return std::unexpected("builder error" + for_url);

    const CURLcode code = curl_easy_perform(curl);

    Response response;
    response.status = static_cast<std::uint16_t>(ex.status);
    if (code == CURLE_OK) {
        response.body = std::move(ex.body);
        return response;
    }
    if (ex.body_skipped) {
        response.body_read = false;
        return response;
    }
    if (ex.final_headers_done) {
        response.body = std::move(ex.body);
        response.body_failure = std::string(body_failure_phrase(code));
        return response;
    }
    char* effective = nullptr;
    std::string where = for_url;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
        where = " for url (" + shown_url(effective) + ")";
    }
    return std::unexpected(std::string(failure_phrase(code)) + where);
}

}  // namespace vorn::http
