// How long a command that only reads local state takes to answer through the dispatcher, alone
// and while calls to a server that never answers are in flight.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "test_support/silent_listener.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::commands::Invocation;
using vorn::commands::Reply;

void post(const char* command, vorn::AppState& state, vorn::commands::CommandThreads& threads,
          std::move_only_function<void(Reply)> reply) {
    if (!vorn::commands::dispatch_command(
            Invocation{.command = command, .bytes_payload = false, .reply = std::move(reply)},
            state, threads)) {
        std::abort();
    }
}

void BM_QuickCommandWhileServerCallsHang(benchmark::State& run) {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    vorn::test::SilentListener server;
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
