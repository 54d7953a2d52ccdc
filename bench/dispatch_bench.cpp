// How long a command that only reads local state takes to answer through the dispatcher, alone
// and while calls to a server that never answers are in flight.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::commands::Invocation;
using vorn::commands::Reply;

// Takes connections into its backlog and never answers them; closing it resets them, so the
// calls that wait on it end at once.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (fd_ < 0 || ::bind(fd_, generic, length) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, generic, &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() { close(); }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

void post(const char* command, vorn::AppState& state, vorn::commands::CommandThreads& threads,
          std::move_only_function<void(Reply)> reply) {
    if (!vorn::commands::dispatch_command(Invocation{.command = command,
                                                     .arguments = {},
                                                     .bytes_payload = false,
                                                     .reply = std::move(reply)},
                                          state, threads)) {
        std::abort();
    }
}

void BM_QuickCommandWhileServerCallsHang(benchmark::State& run) {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    SilentServer server;
    vorn::AppState state(VORN_DEFAULT_BASE_URL);
    if (!vorn::init_paths(state, dir / "data")) std::abort();
    state.base_url.set(server.base_url());
    {
        vorn::commands::CommandThreads threads;
        for (int i = 0; i < run.range(0); ++i)
            post("pending_conflicts", state, threads, [](Reply) {});
        // Time for the calls to reach the server before the first timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto _ : run) {
            std::promise<Reply> answered;
            auto answer = answered.get_future();
            post("current_base_url", state, threads,
                 [&answered](Reply reply) { answered.set_value(std::move(reply)); });
            benchmark::DoNotOptimize(answer.get());
        }
        server.close();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_QuickCommandWhileServerCallsHang)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
