// The cost of one small select of the page on the program's store: in the program's own process
// on a connection kept open, as the plugin once ran it, and in a process of its own started for
// the statement, from this program and from the desktop client, which loads the window's
// libraries on every start.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "json/json_value.hpp"
#include "shell/plugins/sql.hpp"
#include "shell/plugins/sql_helper.hpp"
#include "store/local_store.hpp"
#include "store/sql_database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kQuery = "SELECT count(*) AS n FROM tracked_folders";
const std::vector<vorn::json::Value> kNoValues;

// A data directory holding the program's store with one folder, removed when it goes.
class Store {
public:
    Store() {
        std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        auto store = vorn::LocalStore::open(dir_ / "vorn.db");
        if (!store || !store->add_folder("/saves", "", "cemu", 1)) std::abort();
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

void check(const vorn::Result<std::string>& rows) {
    if (!rows || *rows != R"([{"n":1}])") std::abort();
}

void BM_SelectOnAConnectionKeptOpen(benchmark::State& run) {
    Store store;
    auto db = vorn::SqlDatabase::open(store.dir() / "vorn.db", 2s);
    if (!db) std::abort();
    for (auto _ : run)
        check(db->select(kQuery, kNoValues));
}

void BM_SelectInAProcessOfItsOwn(benchmark::State& run) {
    Store store;
    vorn::shell::SqlPlugin sql([&store]() -> vorn::Result<fs::path> { return store.dir(); });
    if (!sql.load("sqlite:vorn.db")) std::abort();
    for (auto _ : run)
        check(sql.select("sqlite:vorn.db", kQuery, kNoValues));
}

void BM_SelectInAProcessOfItsOwnFromTheDesktopClient(benchmark::State& run) {
    Store store;
    const vorn::shell::Statement statement{.kind = vorn::shell::StatementKind::Select,
                                           .file = fs::canonical(store.dir() / "vorn.db"),
                                           .query = kQuery,
                                           .values = kNoValues};
    for (auto _ : run)
        check(vorn::shell::run_in_helper(VORN_DESKTOP_PROGRAM, statement, 2s));
}

BENCHMARK(BM_SelectOnAConnectionKeptOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectInAProcessOfItsOwn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectInAProcessOfItsOwnFromTheDesktopClient)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The statements' processes are this program started again.
    if (auto status = vorn::shell::run_sql_helper_if_asked(argc, argv)) return *status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
