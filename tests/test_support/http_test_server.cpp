/*
 * Runs a cpp-httplib server on its own thread and turns scripted answers into responses. The
 * constructor registers one catch-all handler, binds a free port and returns once a probe
 * connection has been served. From then on answer() records each request, looks up its script and
 * sends the result whole or through a content provider. Handler threads share the scripts, the
 * request log and the stopping flag with the test's thread, all under mutex_. The destructor
 * raises that flag before it joins, so that paused answers end early.
 */
#include "test_support/http_test_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vorn::test {
namespace {

// A connection keeps its pool thread while it is open, so an idle keep-alive connection takes up
// one of these just as a paused answer does.
constexpr std::size_t kHandlerThreads = 32;

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can become.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Entries that cpp-httplib puts among the headers but that never were on the wire.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Writes "key.pem" and "cert.pem" for CN 127.0.0.1 into a fresh directory and names it.
std::string make_self_signed_certificate() {
    std::string dir = (std::filesystem::temp_directory_path() / "vorn-tls-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `dir` holds the real name from here on. The directory
    // is left to the caller to remove.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) std::abort();
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts a minute in the past, so the certificate is already valid at the first handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const char* host = "127.0.0.1";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host), -1, -1, 0);
    // Issuer and subject are the same name, as self-signing requires. The certificate owns `name`,
    // so it is not freed here.
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) std::abort();

    using File = std::unique_ptr<FILE, decltype(&std::fclose)>;
    // Both files are closed, and so flushed, when this function returns, before SSLServer reads
    // them.
    File key_file(std::fopen((dir + "/key.pem").c_str(), "w"), &std::fclose);
    File cert_file(std::fopen((dir + "/cert.pem").c_str(), "w"), &std::fclose);
    if (!key_file || !cert_file ||
        PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            0 ||
        PEM_write_X509(cert_file.get(), cert.get()) == 0) {
        std::abort();
    }
    return dir;
}

std::unique_ptr<httplib::Server> make_server(HttpTestServer::Scheme scheme,
                                             const std::string& certificate_dir) {
    std::unique_ptr<httplib::Server> server =
        scheme == HttpTestServer::Scheme::Http
            ? std::make_unique<httplib::Server>()
            : std::make_unique<httplib::SSLServer>((certificate_dir + "/cert.pem").c_str(),
                                                   (certificate_dir + "/key.pem").c_str());
    // More handlers than the library's default, so a test can hold many requests at once.
    server->new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
    return server;
}

// Waits until a handler thread has answered a request that reaches no handler (an empty
// request line, or for TLS no handshake): a server that listens may still be starting its
// threads, and a test that times an exchange must not time that.
void wait_until_answering(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    constexpr std::string_view kEmptyRequest = "\r\n\r\n";
    ::send(fd, kEmptyRequest.data(), kEmptyRequest.size(), MSG_NOSIGNAL);
    // The content is not looked at: that recv returns at all, with data or with the connection
    // closed, is the signal.
    char answer[64];
    ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The recorded names are already in lower case, so lowering the wanted one is enough to ignore
    // case.
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.content_type = "text/plain";
    return response;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse response;
    response.status = status;
    // With no type and no body, answer() skips set_content, so a redirect carries no Content-Type.
    response.content_type.clear();
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

HttpTestServer::HttpTestServer(Scheme scheme)
    : scheme_(scheme),
      certificate_dir_(scheme == Scheme::Https ? make_self_signed_certificate() : std::string()),
      server_(make_server(scheme_, certificate_dir_)) {
    // Copies what the test may ask for later, since the library's request does not outlive the
    // call.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request;
        request.method = req.method;
        request.path = req.path;
        request.target = req.target;
        request.body = req.body;
        request.remote_port = req.remote_port;
        for (const auto& [name, value] : req.headers) {
            if (!is_pseudo_header(name)) request.headers.emplace_back(lower(name), value);
        }
        answer(std::move(request), res);
    };
    // The library's routing matches every path, and the choice is left to the lookup in answer(),
    // so scripts can be added while the server runs. HEAD requests come through Get but are
    // recorded, and looked up, as "HEAD".
    const std::string any = ".*";
    server_->Get(any, handle);
    server_->Post(any, handle);
    server_->Put(any, handle);
    server_->Delete(any, handle);
    server_->Patch(any, handle);
    server_->Options(any, handle);

    // Binding before the thread starts makes port_ known by the time the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a loop that has started.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wait_until_answering(port_);
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a pause() between its check and its wait cannot miss the
        // wake-up.
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    // Returns only after the running handlers have finished, which is why the pauses are woken
    // first.
    thread_.join();
    if (!certificate_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(certificate_dir_, ignored);
    }
}

std::string HttpTestServer::base_url() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::on(std::string method, std::string path, ScriptedResponse response) {
    on(std::move(method), std::move(path),
       [response = std::move(response)](const RecordedRequest&) { return response; });
}

void HttpTestServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier script for the same key; a request already past its lookup keeps the old
    // handler.
    scripts_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

RecordedRequest HttpTestServer::only_request() const {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u) << "requests received";
    // EXPECT_EQ does not return, so an empty log needs its own result instead of front().
    return all.empty() ? RecordedRequest{} : all.front();
}

void HttpTestServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The lock is released during the wait, so other handlers go on. If the server is already
    // stopping, this returns at once.
    stopping_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

bool HttpTestServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void HttpTestServer::answer(RecordedRequest request, httplib::Response& res) {
    // The handler is copied out and called with the mutex free, since it may block or call on() or
    // requests(), which lock the same mutex.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before anything is sent, so a client that has its answer will find its request
        // in the log.
        requests_.push_back(request);
        auto it = scripts_.find({request.method, request.path});
        if (it != scripts_.end()) handler = it->second;
    }
    ScriptedResponse scripted =
        handler ? handler(request) : ScriptedResponse::text(404, "no script");

    if (scripted.delay.count() > 0) pause(scripted.delay);
    res.status = scripted.status;
    for (const auto& [name, value] : scripted.headers)
        res.set_header(name, value);

    if (scripted.announced_length) {
        // The provider runs after answer() has returned, so it shares ownership of the body
        // instead of referring to `scripted`.
        auto body = std::make_shared<std::string>(scripted.body);
        const std::chrono::milliseconds stall = scripted.stall;
        res.set_content_provider(
            *scripted.announced_length, scripted.content_type,
            [this, body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // With the body "abc" and an announced length of 10, the client gets 3 bytes and
                // then a closed connection.
                if (offset == 0 && !body->empty()) sink.write(body->data(), body->size());
                if (stall.count() > 0) pause(stall);
                return false;  // closes the connection before the announced length
            });
        return;
    }
    if (scripted.trickle.count() > 0) {
        auto body = std::make_shared<std::string>(scripted.body);
        const std::chrono::milliseconds every = scripted.trickle;
        res.set_content_provider(body->size(), scripted.content_type,
                                 [this, body, every, piece = scripted.trickle_piece](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first piece goes out without a wait. A body of 5 bytes
                                     // with a piece of 2 is sent as 2, 2 and 1, with a pause
                                     // before the second and the third.
                                     if (offset > 0) pause(every);
                                     return sink.write(body->data() + offset,
                                                       std::min(piece, body->size() - offset));
                                 });
        return;
    }
    if (scripted.chunked || scripted.endless) {
        auto body = std::make_shared<std::string>(scripted.body);
        res.set_chunked_content_provider(
            scripted.content_type,
            [this, body, endless = scripted.endless](std::size_t offset, httplib::DataSink& sink) {
                // The check for stopping ends an endless answer at shutdown even if its client is
                // still reading.
                if (stopping() || !sink.write(body->data(), body->size())) return false;
                if (endless) endless_bytes_sent_ += body->size();
                // `offset` does not yet include the body just written, so its size is added: a
                // body of 1 MiB ends after 256 rounds. A chunked answer that is not endless ends
                // after one.
                if (!endless || offset + body->size() >= ScriptedResponse::kEndlessBytes)
                    sink.done();
                return true;
            });
        return;
    }
    if (!scripted.body.empty() || !scripted.content_type.empty()) {
        res.set_content(scripted.body, scripted.content_type);
    }
}

}  // namespace vorn::test
