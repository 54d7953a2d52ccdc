#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "archive/save_pack.hpp"
#include "archive/save_unpack.hpp"
#include "archive/ustar_header.hpp"
#include "platform/large_buffer.hpp"
#include "sync/hashing_download.hpp"
#include "test_support/unpack_as_found.hpp"

namespace {

namespace fs = std::filesystem;

struct TreeShape {
    int files;
    std::size_t file_size;
    int directories;  // leaves, 28 to a parent
};

constexpr TreeShape kShapes[] = {{1000, 1 << 20, 10}, {10000, 4 << 10, 700}};

// What a download hands over at a time, as the HTTP client does.
constexpr std::size_t kReceivedPiece = 16 << 10;

// A generated save tree in its own temporary directory, made once per shape and removed at exit.
class GeneratedTree {
public:
    explicit GeneratedTree(TreeShape shape) {
        std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base_ = pattern;
        std::string data(shape.file_size, '\0');
        std::uint32_t state = 2463534242u;
        for (int i = 0; i < shape.files; ++i) {
            for (char& c : data) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                c = static_cast<char>(state);
            }
            const int leaf = i % shape.directories;
            const fs::path file = root() / ("a" + std::to_string(leaf / 28)) /
                                  ("b" + std::to_string(leaf % 28)) /
                                  ("file" + std::to_string(i) + ".bin");
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        auto packed = vorn::pack_hashed_folder_archive(root());
        if (!packed) std::abort();
        archive_ = std::move(packed->bytes);
        changed_archive_ = with_every_file_changed(archive_);
    }
    GeneratedTree(const GeneratedTree&) = delete;
    GeneratedTree& operator=(const GeneratedTree&) = delete;
    ~GeneratedTree() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    fs::path root() const { return base_ / "tree"; }
    fs::path unpack_destination() const { return base_ / "unpacked"; }
    const vorn::UnzeroedByteBuffer& archive() const { return archive_; }
    // The same tree with the first byte of every file changed.
    const vorn::UnzeroedByteBuffer& changed_archive() const { return changed_archive_; }

private:
    static vorn::UnzeroedByteBuffer with_every_file_changed(vorn::UnzeroedByteBuffer archive) {
        constexpr std::size_t kBlock = vorn::ustar::kBlockSize;
        for (std::size_t at = 0; at + kBlock <= archive.size();) {
            const std::span<const std::uint8_t, kBlock> block(archive.data() + at, kBlock);
            if (vorn::ustar::is_zero_block(block)) break;
            auto header = vorn::ustar::parse_header(block);
            if (!header) std::abort();
            if (header->type == '0' && header->size > 0) archive[at + kBlock] ^= 0xFF;
            at += kBlock + static_cast<std::size_t>(vorn::ustar::padded_size(header->size));
        }
        return archive;
    }

    fs::path base_;
    vorn::UnzeroedByteBuffer archive_;
    vorn::UnzeroedByteBuffer changed_archive_;
};

const GeneratedTree& tree_for(std::int64_t shape_index) {
    static std::unique_ptr<GeneratedTree> trees[std::size(kShapes)];
    auto& tree = trees[shape_index];
    if (!tree) tree = std::make_unique<GeneratedTree>(kShapes[shape_index]);
    return *tree;
}

void label(benchmark::State& state, const GeneratedTree& tree) {
    const TreeShape shape = kShapes[state.range(0)];
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tree.archive().size()));
    std::string text =
        std::to_string(shape.files) + " files of " + std::to_string(shape.file_size >> 10) + " KiB";
    if (state.range(1) >= 0) {
        text += state.range(1) == 0 ? ", each file flushed" : ", the file system flushed";
    }
    state.SetLabel(text);
}

// The second argument, where a benchmark takes one: how the pull makes its writes durable.
vorn::UnpackOptions flushed_by(const benchmark::State& state) {
    vorn::UnpackOptions options;
    options.flush = state.range(1) == 0 ? vorn::Flush::EachFile : vorn::Flush::FileSystem;
    return options;
}

void empty_destination(const GeneratedTree& tree) {
    std::error_code ignored;
    fs::remove_all(tree.unpack_destination(), ignored);
}

// What a sync does first: the archive and its hash.
void BM_PackAndHash(benchmark::State& state) {
    const GeneratedTree& tree = tree_for(state.range(0));
    for (auto _ : state) {
        auto packed = vorn::pack_hashed_folder_archive(tree.root());
        if (!packed) state.SkipWithError("pack failed");
        benchmark::DoNotOptimize(packed->hash.data());
    }
    label(state, tree);
}

// The destination already holds the tree from the previous round, as in a pull over an
// existing save: every file is replaced and the mirror walks it all.
void BM_UnpackMirror(benchmark::State& state) {
    const GeneratedTree& tree = tree_for(state.range(0));
    for (auto _ : state) {
        if (!vorn::test::unpack_archive_mirror_as_found(tree.archive(),
                                                        tree.unpack_destination())) {
            state.SkipWithError("unpack failed");
        }
    }
    label(state, tree);
}

// A pull that changes every file of the save, as when the other PC played on: each round
// unpacks the other of two versions of the tree over the one before, made durable as the
// second argument says.
void BM_UnpackMirrorOverEveryFileChanged(benchmark::State& state) {
    const GeneratedTree& tree = tree_for(state.range(0));
    const vorn::UnzeroedByteBuffer* archives[] = {&tree.archive(), &tree.changed_archive()};
    // Untimed: the destination holds the first version, whatever ran before.
    if (!vorn::test::unpack_archive_mirror_as_found(*archives[0], tree.unpack_destination())) {
        state.SkipWithError("unpack failed");
    }
    const vorn::UnpackOptions options = flushed_by(state);
    std::size_t round = 0;
    for (auto _ : state) {
        const vorn::UnzeroedByteBuffer& archive = *archives[++round % 2];
        if (!vorn::test::unpack_archive_mirror_as_found(archive, tree.unpack_destination(),
                                                        options)) {
            state.SkipWithError("unpack failed");
        }
    }
    label(state, tree);
}

// A first pull: the destination is emptied, untimed, before every round.
void BM_UnpackMirrorIntoEmpty(benchmark::State& state) {
    const GeneratedTree& tree = tree_for(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        empty_destination(tree);
        state.ResumeTiming();
        if (!vorn::test::unpack_archive_mirror_as_found(tree.archive(),
                                                        tree.unpack_destination())) {
            state.SkipWithError("unpack failed");
        }
    }
    label(state, tree);
}

// A pull's own work once the bytes arrive, into an emptied destination: the body taken into
// the download buffer piece by piece as the HTTP client hands it over, hashed as it comes,
// then unpacked and mirrored from that buffer. The network is left out.
void BM_PullIntoEmpty(benchmark::State& state) {
    const GeneratedTree& tree = tree_for(state.range(0));
    const std::span<const std::uint8_t> body(tree.archive());
    const vorn::UnpackOptions options = flushed_by(state);
    for (auto _ : state) {
        state.PauseTiming();
        empty_destination(tree);
        state.ResumeTiming();
        vorn::HashingDownload download;
        download.expect(body.size());
        for (std::size_t at = 0; at < body.size(); at += kReceivedPiece) {
            download.take(body.subspan(at, std::min(kReceivedPiece, body.size() - at)));
        }
        benchmark::DoNotOptimize(download.finish_hex());
        if (!vorn::test::unpack_archive_mirror_as_found(download.bytes(), tree.unpack_destination(),
                                                        options)) {
            state.SkipWithError("unpack failed");
        }
    }
    label(state, tree);
}

// Every shape, without a second argument (-1).
void shapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgsProduct({{0, 1}, {-1}})->Unit(benchmark::kMillisecond)->UseRealTime();
}
// Every shape with each way of flushing: each file and folder, or the whole file system.
void shapes_and_flushes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PackAndHash)->Apply(shapes);
BENCHMARK(BM_UnpackMirror)->Apply(shapes);
BENCHMARK(BM_UnpackMirrorOverEveryFileChanged)->Apply(shapes_and_flushes);
BENCHMARK(BM_UnpackMirrorIntoEmpty)->Apply(shapes);
BENCHMARK(BM_PullIntoEmpty)->Apply(shapes_and_flushes);

}  // namespace

BENCHMARK_MAIN();
