// What reading a server's answer costs: time, and the most heap it holds at once as a multiple
// of the answer's size ("peak_per_byte"), for answers as large as the client takes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "api/conflict_messages.hpp"
#include "api/api_client.hpp"
#include "json/json_value.hpp"

namespace {

// Every allocation of the process is counted; the figures are read around one call only.
std::atomic<std::size_t> live_bytes = 0;
std::atomic<std::size_t> peak_bytes = 0;

void* counted_allocation(std::size_t size) {
    // The size goes in front, so that the release knows it.
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) throw std::bad_alloc();
    *block = size;
    const std::size_t now = live_bytes += size;
    std::size_t peak = peak_bytes;
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return reinterpret_cast<std::byte*>(block) + sizeof(std::max_align_t);
}

void counted_release(void* pointer) noexcept {
    if (pointer == nullptr) return;
    auto* block =
        reinterpret_cast<std::size_t*>(static_cast<std::byte*>(pointer) - sizeof(std::max_align_t));
    live_bytes -= *block;
    std::free(block);
}

std::string conflict(int i) {
    const std::string n = std::to_string(i);
    return R"({"slot":{"id":)" + n + R"(,"name":"Slot )" + n +
           R"(","game_title":"A Game Title","game_platform":"ryujinx","cover_url":null},)"
           R"("branch_name":"conflict-)" + n + R"(","version_count":2,)"
           R"("tip":{"id":)" + n + R"(,"created_at":"2024-05-01T12:00:00Z","size_bytes":123456,)"
           R"("content_sha256_prefix":"0123456789ab","device":{"label":"Desk","platform":null}},)"
           R"("head":null})";
}

// Pending conflicts, the largest answer of the endpoint table, grown to `bytes`.
std::string conflicts_answer(std::size_t bytes) {
    std::string body = R"({"total":0,"conflicts":[)";
    for (int i = 0; body.size() < bytes; ++i)
        body += (i == 0 ? "" : ",") + conflict(i);
    return body + "]}";
}

// The densest JSON a server could send in place of it: one small value every two bytes.
std::string dense_answer(std::size_t bytes) {
    std::string body = R"({"total":0,"conflicts":[],"x":[)";
    while (body.size() < bytes)
        body += "1,";
    return body + "1]}";
}

template <class Read>
void measure(benchmark::State& state, const std::string& body, Read read) {
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = live_bytes;
        peak_bytes = before;
        benchmark::DoNotOptimize(read(body));
        peak = std::max(peak, peak_bytes - before);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
    state.counters["peak_per_byte"] =
        static_cast<double>(peak) / static_cast<double>(body.size());
}

// As the client reads an answer: within its limit of values.
bool read_as_the_client(const std::string& text) {
    return vorn::json::read_text<vorn::PendingConflictsResponse>(
               text, vorn::ApiClient::kMaxAnswerValues)
        .has_value();
}

void BM_ReadPendingConflicts(benchmark::State& state) {
    const std::string body = conflicts_answer(static_cast<std::size_t>(state.range(0)));
    measure(state, body, read_as_the_client);
}

// Refused once it holds more values than the limit, having cost what those did.
void BM_ReadDenseAnswer(benchmark::State& state) {
    const std::string body = dense_answer(static_cast<std::size_t>(state.range(0)));
    measure(state, body, read_as_the_client);
}

constexpr std::int64_t kLargestAnswer = vorn::ApiClient::kMaxAnswerBytes;
BENCHMARK(BM_ReadPendingConflicts)->Arg(64 << 10)->Arg(kLargestAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDenseAnswer)->Arg(64 << 10)->Arg(kLargestAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) {
    return counted_allocation(size);
}
void* operator new[](std::size_t size) {
    return counted_allocation(size);
}
void operator delete(void* pointer) noexcept {
    counted_release(pointer);
}
void operator delete[](void* pointer) noexcept {
    counted_release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    counted_release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    counted_release(pointer);
}

BENCHMARK_MAIN();
