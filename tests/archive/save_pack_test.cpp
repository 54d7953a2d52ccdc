/*
 * Pins down the bytes, the side results and the errors of packing a folder into a ustar archive.
 * Each test runs once per pack route, builds a tree in a temporary folder and packs it through the
 * fixture. Many then compare the result with an archive put together by raw_member and archive_of,
 * or with the names that member_paths reads back. Others check the hash, the list of leftovers and
 * the entry statuses that come with the bytes, or the exact error text when packing must fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "archive/content_hash.hpp"
#include "archive/save_pack.hpp"
#include "archive/ustar_header.hpp"
#include "test_support/read_denial.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unpack_as_found.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::archive_bytes;
using testing::archive_of;
using testing::Bytes;
using testing::raw_member;
using testing::write_file;

// Two zero blocks of 512 bytes, which close a tar archive.
const Bytes kEndMarker(1024, 0);

// The stored paths of the members, in archive order.
std::vector<std::string> member_paths(const Bytes& archive) {
    std::vector<std::string> paths;
    // Each round moves past one header and its data rounded up to whole blocks: a member of 513
    // bytes advances the position by 512 + 1024.
    for (std::size_t at = 0; at + 512 <= archive.size();) {
        const std::span<const std::uint8_t, 512> block(archive.data() + at, 512);
        // The first zero block ends the walk. A header that does not parse ends it too, so a
        // damaged archive shows up as a list that is too short.
        if (ustar::is_zero_block(block)) break;
        auto header = ustar::parse_header(block);
        if (!header) break;
        paths.push_back(header->path);
        at += 512 + ustar::padded_size(header->size);
    }
    return paths;
}

// Every route to an archive must give the same bytes, or the same error: the tests below run
// on each.
class PackHashedFolderArchive : public ::testing::TestWithParam<PackRoute> {
protected:
    // The route comes from the test parameter, so the test bodies need not name one. GetParam is
    // static in googletest, which lets both helpers be static.
    static Result<UnzeroedByteBuffer> pack(const fs::path& root) {
        return archive_bytes(root, GetParam());
    }
    static Result<HashedArchive> pack_hashed(const fs::path& root) {
        return pack_hashed_folder_archive(root, GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(EveryRoute, PackHashedFolderArchive,
                         ::testing::Values(PackRoute::Parallel, PackRoute::ParallelWithoutHelpers,
                                           PackRoute::MemberByMember),
                         [](const ::testing::TestParamInfo<PackRoute>& route) {
                             // These strings become part of the test names, so they must be unique
                             // and hold nothing but letters, digits and underscores. The last
                             // route leaves the switch for the return below it, so that the lambda
                             // returns a value on every path.
                             switch (route.param) {
                                 case PackRoute::Parallel:
                                     return "Parallel";
                                 case PackRoute::ParallelWithoutHelpers:
                                     return "ParallelWithoutHelpers";
                                 case PackRoute::MemberByMember:
                                     break;
                             }
                             return "MemberByMember";
                         });

// A root that is missing or is a plain file counts as an empty save and not as an error, so a
// caller cannot tell these three cases apart from the bytes.
TEST_P(PackHashedFolderArchive, RootsWithoutMembersPackToTheBareEndMarker) {
    TempDir dir;
    write_file(dir.path() / "file", "not a directory");
    fs::create_directory(dir.path() / "empty");
    for (const char* root : {"missing", "file", "empty"}) {
        auto archive = pack(dir.path() / root);
        ASSERT_TRUE(archive) << root << ": " << archive.error().message();
        EXPECT_EQ(*archive, kEndMarker) << root;
    }
}

// 512 bytes of header and 1024 of end marker make 1536. The root folder itself gets no member, and
// the stored name of a directory ends in a slash.
TEST_P(PackHashedFolderArchive, AnEmptyDirectoryIsOneHeaderAndTheEndMarker) {
    TempDir dir;
    fs::create_directory(dir.path() / "d");
    auto archive = pack(dir.path());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->size(), 1536u);
    EXPECT_EQ(*archive, archive_of({raw_member("d/", '5', "", "", "0000755")}));
}

// With 513 bytes the sum is 512 for the header, 1024 for two data blocks and 1024 for the end
// marker, 2560 in all. An empty file has no data block, so it takes as much room as an empty
// directory.
TEST_P(PackHashedFolderArchive, FileDataIsFilledUpToWholeBlocks) {
    const struct {
        std::size_t size;
        std::size_t archive_size;
    } cases[] = {{0, 1536}, {1, 2048}, {512, 2048}, {513, 2560}};
    for (const auto& c : cases) {
        TempDir dir;
        std::string data(c.size, 'x');
        // A last byte unlike the others exposes data that is cut short or shifted by one.
        if (!data.empty()) data.back() = 'y';
        write_file(dir.path() / "f.bin", data);
        auto archive = pack(dir.path());
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->size(), c.archive_size) << c.size;
        EXPECT_EQ(*archive, archive_of({raw_member("f.bin", '0', data)})) << c.size;
    }
}

// Enough members that several threads read the files into their places at once.
TEST_P(PackHashedFolderArchive, ALargeTreeGivesItsMembersInOrderAndTheirHash) {
    TempDir dir;
    Bytes expected;
    for (std::size_t d = 0; d < 3; ++d) {
        const std::string directory = "d" + std::to_string(d);
        Bytes member = raw_member(directory + "/", '5', "", "", "0000755");
        expected.insert(expected.end(), member.begin(), member.end());
        for (std::size_t f = 0; f < 100; ++f) {
            // Adding 100 gives every number three digits, so counting up is also the byte-wise
            // order in which members are packed. Without it f10 would sort before f2, and the
            // expected bytes would be in the wrong order.
            const std::string name = directory + "/f" + std::to_string(100 + f) + ".bin";
            // Sizes on and beside block boundaries, and bytes that differ from file to file.
            std::string data(f % 7 == 0 ? 512 * (f % 5) : f * 89, '\0');
            // For f = 7 the size is 512 * 2 = 1024, exactly two blocks; for f = 23 it is 23 * 89 =
            // 2047, one byte short of four. The content depends on the position, the file and the
            // directory, so data that lands in a neighbour's place is noticed.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(i * 31 + f * 7 + d);
            write_file(dir.path() / name, data);
            member = raw_member(name, '0', data);
            expected.insert(expected.end(), member.begin(), member.end());
        }
    }
    // The end marker belongs to the expected bytes and is therefore covered by the hash below.
    expected.resize(expected.size() + 1024, 0);

    auto hashed = pack_hashed(dir.path());
    ASSERT_TRUE(hashed);
    // Not EXPECT_EQ: a difference would print both archives whole.
    EXPECT_TRUE(hashed->bytes == expected);
    EXPECT_EQ(hashed->hash, sha256_hex(expected));
    auto plain = pack(dir.path());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(*plain == expected);
}

// The directory sorts as "a", ahead of "a.txt". Were its slash part of the key, "a.txt" would come
// first, because '.' (0x2E) is below '/' (0x2F). The same two values put "a.txt" before "a/b.bin",
// so a folder's contents need not follow it directly. Bytes must compare as unsigned, or the name
// starting with 0xC3 would not come last.
TEST_P(PackHashedFolderArchive, MembersAreSortedByteWiseWithoutTheDirectorySlash) {
    TempDir dir;
    write_file(dir.path() / "a" / "b.bin", "b");
    write_file(dir.path() / "a.txt", "t");
    write_file(dir.path() / "Z", "upper case first");
    write_file(dir.path() / "\xC3\xA9", "non-ASCII last");
    fs::create_directories(dir.path() / "a" / "c" / "d");
    auto archive = pack(dir.path());
    ASSERT_TRUE(archive);
    EXPECT_EQ(member_paths(*archive), (std::vector<std::string>{"Z", "a/", "a.txt", "a/b.bin",
                                                                "a/c/", "a/c/d/", "\xC3\xA9"}));
}

TEST_P(PackHashedFolderArchive, BytesDependOnlyOnNamesAndContents) {
    TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"save.dat", std::string(700, 's')}, {"slot/1.bin", "one"}, {"slot/2.bin", ""}};
    for (const auto& [name, data] : files)
        write_file(first / name, data);
    fs::create_directories(second / "slot");
    // The second tree is written in reverse, so that an archive following the order of creation
    // would differ.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        write_file(second / it->first, it->second);

    // From here on the second tree gets other times, modes and, where possible, owners. None of
    // these may reach the archive, or equal saves would give different bytes and hashes.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& [name, data] : files) {
        fs::last_write_time(second / name, long_ago);
        fs::permissions(second / name, fs::perms::owner_read);
        // Giving a file to another user normally takes root, so other users run the test without
        // this difference.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((second / name).c_str(), 1234, 5678), 0);
        }
    }
    fs::permissions(second / "slot", fs::perms::owner_all);

    auto a = pack(first);
    auto b = pack(second);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
}

// The parent is 59 + 1 + 60 = 120 bytes and goes whole into the prefix, which holds up to 155. The
// slash at the split is stored in neither field. A path of exactly 100 bytes still fits the name
// field and leaves the prefix empty.
TEST_P(PackHashedFolderArchive, LongPathsAreSplitIntoPrefixAndName) {
    const std::string parent = std::string(59, 'p') + "/" + std::string(60, 'q');  // 120 bytes
    const std::string file = std::string(29, 'f');                                 // path of 150
    const std::string hundred(100, 'h');
    const struct {
        std::string path;
        bool directory;
        Bytes member;
    } cases[] = {
        {parent + "/" + file, false, raw_member(file, '0', "x", parent)},
        {parent + "/" + file + "/", true, raw_member(file + "/", '5', "", parent, "0000755")},
        {hundred, false, raw_member(hundred, '0', "x")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.directory) {
            fs::create_directories(dir.path() / c.path);
        } else {
            write_file(dir.path() / c.path, "x");
        }
        auto archive = pack(dir.path());
        ASSERT_TRUE(archive) << c.path << ": " << archive.error().message();
        ASSERT_GE(archive->size(), 512u);
        // Parent directories come first as members of their own, so the member under test is found
        // by counting back from the end, past the 1024-byte marker.
        const auto last_member_at = archive->size() - 1024 - c.member.size();
        EXPECT_EQ(Bytes(archive->begin() + static_cast<std::ptrdiff_t>(last_member_at),
                        archive->end() - 1024),
                  c.member)
            << c.path;
    }
}

// The first two cases have no slash at which a usable prefix could end: one is a single component
// of 101 bytes, the other starts with one of 160. In the third the split after "p" works, but the
// remaining 120 bytes exceed the name field. In the last, both folders together take 160 bytes,
// over the 155 of the prefix, so the split falls after the first and leaves 60 + 1 + 120 = 181
// bytes for the name. The error text names the part of the path that was placed.
TEST_P(PackHashedFolderArchive, PathsThatDoNotFitTheHeaderFailPacking) {
    const std::string p99(99, 'P');
    const std::string q60(60, 'Q');
    const struct {
        std::string path;
        std::string detail;
    } cases[] = {
        {std::string(101, 'n'),
         "paths in archives must have at least one component when setting path for "},
        {std::string(160, 'd') + "/f",
         "paths in archives must have at least one component when setting path for "},
        {"p/" + std::string(120, 'n'), "provided value is too long when setting path for p/"},
        // The head is fixed first; the name keeps what fitted of the remainder.
        {p99 + "/" + q60 + "/" + std::string(120, 'n'),
         "provided value is too long when setting path for " + p99 + "/" + q60 + "/"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / c.path, "x");
        auto archive = pack(dir.path());
        ASSERT_FALSE(archive) << c.path;
        EXPECT_EQ(archive.error().kind(), ErrorKind::Io);
        EXPECT_EQ(archive.error().detail(), c.detail);
    }
}

// The link points outside the root, yet its target's bytes are stored under the link's name with
// the type of a regular file. Unpacking such an archive gives a copy and not a link.
TEST_P(PackHashedFolderArchive, ALinkToAFileIsStoredAsTheFile) {
    TempDir dir;
    write_file(dir.path() / "outside.dat", "target bytes");
    write_file(dir.path() / "root" / "real.dat", "real");
    fs::create_symlink(dir.path() / "outside.dat", dir.path() / "root" / "link.dat");
    auto archive = pack(dir.path() / "root");
    ASSERT_TRUE(archive);
    EXPECT_EQ(*archive, archive_of({raw_member("link.dat", '0', "target bytes"),
                                    raw_member("real.dat", '0', "real")}));
}

// The walk does not descend through a link inside the save. It takes the link for a file, and the
// read then fails because the target is a directory, which also means that such a link fails the
// whole pack.
TEST_P(PackHashedFolderArchive, ALinkToADirectoryFailsAsAFileThatCannotBeRead) {
    TempDir dir;
    write_file(dir.path() / "elsewhere" / "inner.dat", "x");
    fs::create_directory(dir.path() / "root");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root" / "link");
    auto archive = pack(dir.path() / "root");
    ASSERT_FALSE(archive);
    // A read names the file it reached.
    EXPECT_EQ(archive.error().message(), "I/O error: read " + (dir.path() / "elsewhere").string() +
                                             ": Is a directory (os error 21)");
}

// Opening a pipe that has no writer can block, and /dev/zero never ends, so the file type has to
// be checked before anything is read. The device is reached through a link because creating a
// device node takes special rights.
TEST_P(PackHashedFolderArchive, APipeOrDeviceFailsInsteadOfBeingReadForever) {
    TempDir dir;
    fs::create_directory(dir.path() / "pipe_root");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe_root" / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "device_root");
    fs::create_symlink("/dev/zero", dir.path() / "device_root" / "zero");
    for (const char* root : {"pipe_root", "device_root"}) {
        auto archive = pack(dir.path() / root);
        ASSERT_FALSE(archive) << root;
        EXPECT_EQ(archive.error().kind(), ErrorKind::Io) << root;
        EXPECT_TRUE(archive.error().detail().ends_with(" is not a regular file"))
            << archive.error().detail();
    }
}

TEST_P(PackHashedFolderArchive, ADirectoryThatCannotBeListedFailsWithItsPath) {
    TempDir dir;
    write_file(dir.path() / "locked" / "f", "x");
    test::ReadDenial denial(dir.path() / "locked");
    // Permission bits do not stop every process, root being the usual exception, and then there is
    // no failure to observe.
    if (!denial.in_effect()) GTEST_SKIP() << "this process reads through permissions";
    auto archive = pack(dir.path());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind(), ErrorKind::Io);
    EXPECT_EQ(archive.error().detail(), "IO error for operation on " +
                                            (dir.path() / "locked").string() +
                                            ": Permission denied (os error 13)");
}

// The root is treated differently from links inside the save: a link to a directory is accepted
// here and its target is packed.
TEST_P(PackHashedFolderArchive, ARootThatIsALinkIsFollowed) {
    TempDir dir;
    write_file(dir.path() / "real" / "f", "data");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "root");
    auto archive = pack(dir.path() / "root");
    ASSERT_TRUE(archive);
    EXPECT_EQ(*archive, archive_of({raw_member("f", '0', "data")}));
}

// Two such names could stand for one, and a pull would write neither of them.
TEST_P(PackHashedFolderArchive, ANameThatIsNotUtf8IsRefusedAndNamed) {
    TempDir dir;
    write_file(dir.path() / "good.sav", "x");
    write_file(dir.path() / "sub" / "bad\xFF.sav", "x");
    auto archive = pack(dir.path());
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), "I/O error: the save holds a name that is not UTF-8: " +
                                             (dir.path() / "sub").string() +
                                             "/bad\xEF\xBF\xBD.sav");
}

// A name is left out when both parts between the dashes are numbers; ".vorn-x-0.tmp" fails that
// test and is packed like any other file. A matching folder is listed once and its contents are
// not reported. The folder "sub" remains a member even though its one file is left out.
TEST_P(PackHashedFolderArchive, TheProgramsOwnTemporaryFilesAndFoldersAreLeftOutAndListed) {
    TempDir dir;
    write_file(dir.path() / "a.sav", "a");
    write_file(dir.path() / "sub" / ".vorn-123-4.tmp", "cut short");
    write_file(dir.path() / ".vorn-1-0.tmp", "cut short");
    write_file(dir.path() / ".vorn-x-0.tmp", "not one of ours");
    write_file(dir.path() / ".vorn-1-7.tmp" / "inner" / "made.sav", "a folder a pull was making");
    auto packed = pack_hashed(dir.path());
    ASSERT_TRUE(packed);
    EXPECT_EQ(member_paths(packed->bytes),
              (std::vector<std::string>{".vorn-x-0.tmp", "a.sav", "sub/"}));
    // The order of the leftovers is not part of what is checked, so they are sorted before the
    // comparison.
    std::sort(packed->leftovers.begin(), packed->leftovers.end());
    EXPECT_EQ(packed->leftovers,
              (std::vector<std::string>{".vorn-1-0.tmp", ".vorn-1-7.tmp", "sub/.vorn-123-4.tmp"}));
    // The three packed entries are recorded here, the leftovers are not.
    EXPECT_EQ(packed->seen.size(), 3u);
}

// What a pull compares the save with before it changes anything: every entry as the walk sees
// it, a file as it was when opened for packing, a link as itself.
TEST_P(PackHashedFolderArchive, EveryEntryComesWithHowItLookedWhenPacked) {
    TempDir dir;
    const fs::path root = dir.path() / "save";
    write_file(root / "a.txt", "text");
    write_file(root / "d" / "b.bin", std::string(1500, 'b'));
    write_file(root / "d" / "empty", "");
    fs::create_directories(root / "e");
    fs::create_symlink("a.txt", root / "link");
    auto packed = pack_hashed(root);
    ASSERT_TRUE(packed);
    // The snapshot is taken after packing, so the comparison also shows that packing did not
    // change anything that same_status looks at.
    auto now = test::take_snapshot(root);
    ASSERT_TRUE(now);
    ASSERT_EQ(packed->seen.size(), 6u);
    ASSERT_EQ(now->size(), 6u);
    // With both counts at six, finding these six names also proves that there are no further
    // entries.
    for (const char* name : {"a.txt", "d", "d/b.bin", "d/empty", "e", "link"}) {
        const EntryStatus* packed_status = packed->seen.find(name);
        ASSERT_NE(packed_status, nullptr) << name;
        EXPECT_TRUE(same_status(*packed_status, *now->find(name))) << name;
    }
    // The link is recorded as a link, although the archive holds the bytes of its target.
    EXPECT_EQ(packed->seen.find("link")->kind, WalkedKind::Other);
    EXPECT_EQ(packed->seen.find("d")->kind, WalkedKind::Directory);
    // The count takes in b.bin and empty but not the folder itself.
    EXPECT_EQ(packed->seen.count_below("d"), 2u);

    // A missing root succeeds with no entries, in line with the bare end marker it packs to.
    auto missing = pack_hashed(dir.path() / "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->seen.size(), 0u);
}

}  // namespace
}  // namespace vorn
