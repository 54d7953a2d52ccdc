/*
 * Checks in both directions that this code and the tar command understand each other's archives.
 * One test packs a generated tree, saves the bytes and has tar list and extract them; the other
 * has tar write the archive and unpacks it here. Both start from make_save_tree and end by
 * comparing the two folders with tree_of, so tar must be on the search path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "archive/save_unpack.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unpack_as_found.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::archive_bytes;
using testing::Bytes;
using testing::read_file;
using testing::tree_of;
using testing::write_file;

// The status is what pclose returned, a wait status and not a plain exit code, so the tests
// compare it with 0. It is -1 when the pipe could not be opened.
struct TarRun {
    int status;
    std::string output;
};

// GNU tar's answer to `command` (stdout and stderr together).
TarRun run_tar(const std::string& command) {
    const std::string line = "tar " + command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    if (!pipe) return {-1, {}};
    std::string output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
        output.append(buffer, got);
    }
    // Releasing the pointer first keeps its deleter from closing the same stream a second time.
    return {::pclose(pipe.release()), output};
}

// The last path is 59 + 1 + 60 + 1 + 29 = 150 bytes, too long for the 100-byte name field, so it
// needs the ustar prefix. The 1500-byte file ends inside a block and needs padding.
void make_save_tree(const fs::path& root) {
    write_file(root / "a.txt", "text");
    write_file(root / "a" / "b.bin", std::string(1500, '\x7f'));
    write_file(root / "a" / "empty", "");
    fs::create_directories(root / "empty_dir");
    write_file(
        root / (std::string(59, 'p') + "/" + std::string(60, 'q') + "/" + std::string(29, 'f')),
        "split path");
}

TEST(SaveArchiveWithGnuTar, GnuTarListsAndExtractsOurArchive) {
    TempDir dir;
    make_save_tree(dir.path() / "src");
    auto archive = archive_bytes(dir.path() / "src");
    ASSERT_TRUE(archive);
    const fs::path file = dir.path() / "ours.tar";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // tar opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive->data()),
               static_cast<std::streamsize>(archive->size()));

    const TarRun names = run_tar("-tf " + file.string());
    ASSERT_EQ(names.status, 0) << names.output;
    const std::string p = std::string(59, 'p');
    const std::string q = std::string(60, 'q');
    EXPECT_EQ(names.output, "a/\na.txt\na/b.bin\na/empty\nempty_dir/\n" + p + "/\n" + p + "/" + q +
                                "/\n" + p + "/" + q + "/" + std::string(29, 'f') + "\n");

    const TarRun verbose = run_tar("-tvf " + file.string());
    ASSERT_EQ(verbose.status, 0) << verbose.output;
    std::string listing;
    // Runs of spaces shrink to one, because tar pads its columns to line them up.
    for (const char c : verbose.output) {
        if (c != ' ' || listing.empty() || listing.back() != ' ') listing.push_back(c);
    }
    const std::string directory = "drwxr-xr-x 0/0 0 1970-01-01 00:00 ";
    const std::string file_of = "-rw-r--r-- 0/0 ";
    // The cut falls just before the name empty_dir/, so the expected text ends with that entry's
    // leading columns.
    EXPECT_EQ(listing.substr(0, listing.find("empty_dir/")),
              directory + "a/\n" + file_of + "4 1970-01-01 00:00 a.txt\n" + file_of +
                  "1500 1970-01-01 00:00 a/b.bin\n" + file_of + "0 1970-01-01 00:00 a/empty\n" +
                  directory);

    fs::create_directory(dir.path() / "extracted");
    const TarRun extract =
        run_tar("-xf " + file.string() + " -C " + (dir.path() / "extracted").string());
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(tree_of(dir.path() / "extracted"), tree_of(dir.path() / "src"));
}

TEST(SaveArchiveWithGnuTar, WeUnpackWhatGnuTarWroteInUstarFormat) {
    TempDir dir;
    make_save_tree(dir.path() / "src");
    const fs::path file = dir.path() / "gnu.tar";
    // Archiving "." makes tar write names that begin with "./", which unpacking has to map onto
    // the same tree.
    const TarRun create = run_tar("--format=ustar -cf " + file.string() + " -C " +
                                  (dir.path() / "src").string() + " .");
    ASSERT_EQ(create.status, 0) << create.output;
    const std::string bytes = read_file(file);

    // The source tree has no such file, so the final comparison holds only if unpacking removes
    // it.
    write_file(dir.path() / "dest" / "stale.sav", "not in the archive");
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(Bytes(bytes.begin(), bytes.end()),
                                                     dir.path() / "dest"));
    EXPECT_EQ(tree_of(dir.path() / "dest"), tree_of(dir.path() / "src"));
}

}  // namespace
}  // namespace vorn
