/*
 * Unpacks tar archives over directories and checks that the files there end up mirroring the
 * archive, or that a refused archive leaves the directory as it was. Archives are built from raw
 * members or by packing a folder, and the result is compared as a tree: a map from relative path
 * to contents, where directories end in / and links in @. The helper
 * unpack_archive_mirror_as_found serves all tests but one, which packs the folder first and hands
 * that earlier listing to unpack_archive_mirror itself. Refusals have to come before the first
 * write or deletion.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "archive/archive_fixtures.hpp"
#include "archive/content_hash.hpp"
#include "archive/save_unpack.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unpack_as_found.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::archive_bytes;
using testing::archive_of;
using testing::Bytes;
using testing::raw_member;
using testing::read_file;
using testing::Tree;
using testing::tree_of;
using testing::write_file;

// A leading slash and empty path parts are dropped, and two dots in a row become one underscore.
// So the three dots of ... turn into _. with one dot left over, and the .. in a/../b is not
// resolved but becomes a directory named _ inside a.
TEST(UnpackArchiveMirror, MemberPathsAreCleanedBeforeWriting) {
    const struct {
        const char* member;
        Tree written;
    } cases[] = {
        {"../x", {{"_/", ""}, {"_/x", "data"}}},
        {"a/../b", {{"a/", ""}, {"a/_/", ""}, {"a/_/b", "data"}}},
        {"/abs/x", {{"abs/", ""}, {"abs/x", "data"}}},
        {"//x", {{"x", "data"}}},
        {"save..bak", {{"save_bak", "data"}}},
        {"...", {{"_.", "data"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path destination = dir.path() / "dest";
        auto unpacked = test::unpack_archive_mirror_as_found(
            archive_of({raw_member(c.member, '0', "data")}), destination);
        ASSERT_TRUE(unpacked) << c.member << ": " << unpacked.error().message();
        EXPECT_EQ(tree_of(destination), c.written) << c.member;
        // The parent's listing holds dest/ itself as well, hence the + 1. For ../x that makes
        // three entries: dest/, dest/_/ and dest/_/x.
        EXPECT_EQ(tree_of(dir.path()).size(), c.written.size() + 1)
            << "nothing beside the destination";
    }
}

// Links (types 1 and 2), the FIFO (6) and the old NUL type come out as regular files with whatever
// data the member carries, so link and fifo are empty files here. The prefix goes before the name
// with a slash, and the parents deep/ and deep/er/ are made although no member names them.
TEST(UnpackArchiveMirror, MembersJoinPrefixAndNameAndOnlyType5IsADirectory) {
    TempDir dir;
    const Bytes archive = archive_of({
        raw_member("d/", '5'),
        raw_member("name.sav", '0', "joined", "deep/er"),
        raw_member("old.sav", '\0', "old style file"),
        raw_member("link", '2'),
        raw_member("hard", '1', "with data"),
        raw_member("fifo", '6'),
    });
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(archive, dir.path()));
    EXPECT_EQ(tree_of(dir.path()), (Tree{{"d/", ""},
                                         {"deep/", ""},
                                         {"deep/er/", ""},
                                         {"deep/er/name.sav", "joined"},
                                         {"old.sav", "old style file"},
                                         {"link", ""},
                                         {"hard", "with data"},
                                         {"fifo", ""}}));
}

TEST(UnpackArchiveMirror, ReadingStopsAtTheFirstZeroBlock) {
    TempDir dir;
    Bytes archive = raw_member("kept", '0', "1");
    // A single zero block of 512 bytes ends the reading. The member behind it is well formed but
    // is not unpacked, and leaving it out is no error.
    archive.resize(archive.size() + 512, 0);
    const Bytes after = raw_member("after", '0', "2");
    archive.insert(archive.end(), after.begin(), after.end());
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(archive, dir.path()));
    EXPECT_EQ(tree_of(dir.path()), (Tree{{"kept", "1"}}));
}

// Files go when no member has their cleaned path: old.sav, slot/stale.bin and extra/file.
// Directories stay even when they end up empty, and so does the link alias, although the archive
// holds neither.
TEST(UnpackArchiveMirror, MirrorDeletesOnlyFilesTheArchiveDoesNotHold) {
    TempDir dir;
    const fs::path destination = dir.path();
    write_file(destination / "old.sav", "stale");
    write_file(destination / "slot" / "stale.bin", "stale");
    write_file(destination / "slot" / "keep.bin", "old contents");
    write_file(destination / "extra" / "file", "stale");
    fs::create_directories(destination / "extra" / "sub");
    // Cleaned, this name becomes save_bak, the same as the member's. The file therefore counts as
    // held by the archive and stays beside the newly written save_bak, with its own contents.
    write_file(destination / "save..bak", "same key as save_bak");
    fs::create_symlink("slot/keep.bin", destination / "alias");

    const Bytes archive = archive_of({raw_member("slot/", '5', "", "", "0000755"),
                                      raw_member("slot/keep.bin", '0', "new contents"),
                                      raw_member("save..bak", '0', "written as save_bak")});
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(archive, destination));
    EXPECT_EQ(tree_of(destination), (Tree{{"alias@", "slot/keep.bin"},
                                          {"extra/", ""},
                                          {"extra/sub/", ""},
                                          {"save..bak", "same key as save_bak"},
                                          {"save_bak", "written as save_bak"},
                                          {"slot/", ""},
                                          {"slot/keep.bin", "new contents"}}));
}

// What to keep has to be judged by where a member was written, not by its spelling. The member
// alias/data.sav passes through the link into real/data.sav, a path that no member names;
// comparing raw member paths with the files found would take it for one the archive lacks.
TEST(UnpackArchiveMirror, FilesWrittenUnderAnUnusualPathFormAreKept) {
    TempDir dir;
    write_file(dir.path() / "real" / "data.sav", "old");
    fs::create_directory_symlink("real", dir.path() / "alias");
    const Bytes archive = archive_of({raw_member("./a//b.sav", '0', "b"),
                                      raw_member("alias/data.sav", '0', "through an inside link")});
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(archive, dir.path()));
    EXPECT_EQ(tree_of(dir.path()), (Tree{{"a/", ""},
                                         {"a/b.sav", "b"},
                                         {"alias@", "real"},
                                         {"real/", ""},
                                         {"real/data.sav", "through an inside link"}}));
}

TEST(UnpackArchiveMirror, PackUnpackPackGivesTheSameBytes) {
    TempDir dir;
    write_file(dir.path() / "src" / "a.txt", "text");
    // 1500 bytes end inside a block and need 36 bytes of padding to reach 1536. By bytes, a.txt
    // sorts between a and a/b.bin, because . comes before /, so the order of the members is put to
    // the test too.
    write_file(dir.path() / "src" / "a" / "b.bin", std::string(1500, '\x01'));
    write_file(dir.path() / "src" / "a" / "empty", "");
    fs::create_directories(dir.path() / "src" / "empty_dir");
    // This path has 59 + 1 + 60 + 1 + 29 = 150 bytes, more than the 100 of the ustar name field,
    // so it must be split at a slash into prefix and name.
    write_file(dir.path() / "src" /
                   (std::string(59, 'p') + "/" + std::string(60, 'q') + "/" + std::string(29, 'f')),
               "split path");
    auto first = archive_bytes(dir.path() / "src");
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(*first, dir.path() / "copy"));
    auto second = archive_bytes(dir.path() / "copy");
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
}

// Enough files that several threads write them at once.
TEST(UnpackArchiveMirror, ALargeArchiveIsWrittenWholeIntoAnEmptyOrAFullDirectory) {
    TempDir dir;
    const fs::path source = dir.path() / "src";
    for (std::size_t d = 0; d < 4; ++d) {
        for (std::size_t f = 0; f < 80; ++f) {
            // Sizes run from 0 to 79 * 61 = 4819 bytes, from empty files to files of several
            // blocks. The bytes depend on both numbers: d0/f5 and d1/f5 have the same length but
            // differ in each byte, so data that lands in the wrong file is noticed.
            std::string data(f * 61, '\0');
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(i + f + d);
            write_file(source / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), data);
        }
    }
    fs::create_directories(source / "d0" / "empty");
    auto archive = archive_bytes(source);
    ASSERT_TRUE(archive);

    // Not EXPECT_EQ: a difference would print every file whole.
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(*archive, dir.path() / "new"));
    EXPECT_TRUE(tree_of(dir.path() / "new") == tree_of(source));

    const fs::path full = dir.path() / "full";
    // These four entries need an overwrite, a deletion, a file cleared away for the directory d2
    // and a directory cleared away, with its contents, for the file d3/f5.
    write_file(full / "d0" / "f1", "an older version");
    write_file(full / "d1" / "stale", "not in the archive");
    write_file(full / "d2", "a file where the archive has a directory");
    write_file(full / "d3" / "f5" / "inner", "a directory where the archive has a file");
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(*archive, full));
    EXPECT_TRUE(tree_of(full) == tree_of(source));
}

// Both a and ./a clean to the same path, and then the later member wins. Files may be written by
// several threads, so the result has to follow the order in the archive and not the order in which
// writes finish.
TEST(UnpackArchiveMirror, AMemberWrittenTwiceKeepsItsLaterData) {
    TempDir dir;
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(
        archive_of({raw_member("a", '0', "first"), raw_member("b", '0', "b"),
                    raw_member("./a", '0', "second")}),
        dir.path()));
    EXPECT_EQ(tree_of(dir.path()), (Tree{{"a", "second"}, {"b", "b"}}));
}

// Where a case starts with first.sav, that member is valid and would overwrite the old file.
// Finding the old contents afterwards shows that the fault further on was found before any writing
// began.
TEST(UnpackArchiveMirror, ABadArchiveChangesNothing) {
    const Bytes first = raw_member("first.sav", '0', "new first");
    const Bytes second = raw_member("second.sav", '0', "second");
    Bytes bad_checksum = raw_member("third.sav", '0', "third");
    // The name changes after the checksum was made, so the two no longer agree. The message names
    // second.sav, the last member that was read, and not the name in the damaged header.
    bad_checksum[0] = 'T';
    // The byte 0xFF never occurs in UTF-8. The expected message shows it as EF BF BD, the
    // replacement character U+FFFD.
    const std::string not_utf8 = "third\xFF.sav";
    const struct {
        const char* label;
        Bytes archive;
        std::string detail;
    } cases[] = {
        {"checksum of the third member", archive_of({first, second, bad_checksum}),
         "archive header checksum mismatch after member second.sav"},
        {"member data cut short",
         [&] {
             // The slice taken below keeps the 512-byte header of third.sav and 100 of its 600
             // data bytes, so the header still supplies the name for the message.
             Bytes archive = first;
             const Bytes third = raw_member("third.sav", '0', std::string(600, 'x'));
             archive.insert(archive.end(), third.begin(), third.begin() + 512 + 100);
             return archive;
         }(),
         "archive member third.sav is cut short"},
        {"header cut short",
         [&] {
             // 100 further bytes are less than one header block, so this is reported like an
             // archive without an end marker.
             Bytes archive = first;
             archive.resize(archive.size() + 100, 1);
             return archive;
         }(),
         "the archive is cut short: it has no end marker"},
        {"no end marker", first, "the archive is cut short: it has no end marker"},
        {"an empty body", Bytes(), "the archive is cut short: it has no end marker"},
        {"a gzip-compressed body",
         [] {
             // A gzip stream starts with 1F 8B, and 08 is its deflate method. Growing the body to
             // 2048 bytes, four whole blocks, keeps its length from being a fault of its own.
             Bytes gzip{0x1F, 0x8B, 0x08, 0x00};
             gzip.resize(2048, 0x55);
             return gzip;
         }(),
         "the archive is compressed with gzip, not a plain tar archive"},
        {"a body that is no archive", testing::bytes_of(std::string(2048, 'x')),
         "the archive is not a tar archive"},
        {"a file in the place of the save folder", archive_of({first, raw_member("./", '0', "x")}),
         "archive member ./ is a file in the place of the save folder itself"},
        {"a size that is no number",
         [&] {
             Bytes member = raw_member("third.sav", '0', "x");
             // Offset 124 is the first byte of the size field, where z is no octal digit.
             member[124] = 'z';
             // The checksum counts the new byte.
             unsigned sum = 8 * ' ';
             for (std::size_t i = 0; i < 512; ++i) {
                 if (i < 148 || i >= 156) sum += member[i];
             }
             // Seven octal digits and the closing NUL fill the eight bytes exactly.
             std::snprintf(reinterpret_cast<char*>(member.data()) + 148, 8, "%07o", sum);
             return archive_of({first, member});
         }(),
         "archive member third.sav: its size is not a number"},
        {"path not UTF-8", archive_of({first, raw_member(not_utf8, '0', "x")}),
         "only Unicode paths are supported on Linux: third\xEF\xBF\xBD.sav"},
        {"a file, then a directory below it",
         archive_of({first, raw_member("f", '0', "x"), raw_member("f/g", '0', "y")}),
         "archive member f/g is both a file and a directory"},
        {"a directory, then a file of the same name",
         archive_of({first, raw_member("./d//", '5'), raw_member("d", '0', "x")}),
         "archive member d is both a file and a directory"},
        {"a directory where a link leads to a file",
         archive_of({first, raw_member("alias/f/", '5')}),
         "archive member alias/f/: Not a directory (os error 20)"},
        {"a file where a link leads to a directory",
         archive_of({first, raw_member("alias", '0', "x")}),
         "archive member alias: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "first.sav", "old first");
        // The last two cases need this file and the link: alias/f/ wants a directory where the
        // link leads to a file, and alias wants a file where it leads to a directory. In the other
        // cases real/f is a file the archive does not hold, which must not be deleted either.
        write_file(dir.path() / "real" / "f", "stays");
        fs::create_directory_symlink("real", dir.path() / "alias");
        const Tree before = tree_of(dir.path());
        auto unpacked = test::unpack_archive_mirror_as_found(c.archive, dir.path());
        ASSERT_FALSE(unpacked) << c.label;
        EXPECT_EQ(unpacked.error().kind(), ErrorKind::Io) << c.label;
        EXPECT_EQ(unpacked.error().detail(), c.detail) << c.label;
        EXPECT_EQ(tree_of(dir.path()), before) << c.label;
    }
}

// An entry of the wrong kind gives way, a directory together with all it holds. This goes for
// parents as well: to write a/b/c, the file a has to become a directory.
TEST(UnpackArchiveMirror, AnEntryOfTheOtherKindIsReplaced) {
    const struct {
        const char* label;
        Tree before;
        Bytes archive;
        Tree after;
    } cases[] = {
        {"file to directory",
         {{"a", "old file"}},
         archive_of({raw_member("a/", '5'), raw_member("a/x", '0', "x")}),
         {{"a/", ""}, {"a/x", "x"}}},
        {"file on the way to a member",
         {{"a", "old file"}},
         archive_of({raw_member("a/b/c", '0', "c")}),
         {{"a/", ""}, {"a/b/", ""}, {"a/b/c", "c"}}},
        {"directory to file",
         {{"a/x", "old"}, {"a/sub/y", "old"}},
         archive_of({raw_member("a", '0', "new file")}),
         {{"a", "new file"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path destination = dir.path() / "dest";
        for (const auto& [name, content] : c.before)
            write_file(destination / name, content);
        // This neighbour of the destination shows that clearing a directory away stays inside the
        // destination.
        write_file(dir.path() / "outside" / "kept", "outside");
        auto unpacked = test::unpack_archive_mirror_as_found(c.archive, destination);
        ASSERT_TRUE(unpacked) << c.label << ": " << unpacked.error().message();
        EXPECT_EQ(tree_of(destination), c.after) << c.label;
        EXPECT_EQ(tree_of(dir.path() / "outside"), (Tree{{"kept", "outside"}})) << c.label;
    }
}

// The second hard link shares the old file's data, so writing into a.sav in place would change the
// backup too. The new contents have to arrive as a separate file that takes over the name, and the
// mode 0600 must be carried over to it.
TEST(UnpackArchiveMirror, AFileIsReplacedNotWrittenThrough) {
    TempDir dir;
    const fs::path destination = dir.path() / "dest";
    write_file(destination / "a.sav", "old");
    fs::create_directories(dir.path() / "backup");
    fs::create_hard_link(destination / "a.sav", dir.path() / "backup" / "a.sav");
    fs::permissions(destination / "a.sav", fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(test::unpack_archive_mirror_as_found(archive_of({raw_member("a.sav", '0', "new")}),
                                                     destination));
    EXPECT_EQ(tree_of(destination), (Tree{{"a.sav", "new"}}));
    EXPECT_EQ(read_file(dir.path() / "backup" / "a.sav"), "old");
    EXPECT_EQ(fs::status(destination / "a.sav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// A file size limit fails the write as a full disk would.
TEST(UnpackArchiveMirror, AWriteThatFailsLeavesTheOldFileWholeAndNoTemporaryFile) {
    TempDir dir;
    write_file(dir.path() / "a.sav", "old");
    // 8192 bytes are twice the limit set below, so the new file cannot be completed and whatever
    // was begun of it has to be cleared away.
    const Bytes archive = archive_of({raw_member("a.sav", '0', std::string(8192, 'n'))});

    // Ignored for this test only, so that the write fails instead of ending the process.
    struct RestoredAtEnd {
        // The handler that signal returned when SIGXFSZ was set to be ignored. The destructor puts
        // it back on every way out of the test, including an ASSERT that returns early.
        sighandler_t previous;
        ~RestoredAtEnd() { ::signal(SIGXFSZ, previous); }
    } const restore{::signal(SIGXFSZ, SIG_IGN)};
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit limited = original;
    // Only the soft limit is lowered, because an unprivileged process cannot raise a lowered hard
    // limit again.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto unpacked = test::unpack_archive_mirror_as_found(archive, dir.path());
    // The limit holds for the whole process, so it is lifted before the result is examined;
    // otherwise later tests that write larger files would fail too.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);

    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), ErrorKind::Io);
    // A temporary file left behind would appear here as a second entry.
    EXPECT_EQ(tree_of(dir.path()), (Tree{{"a.sav", "old"}}));
}

// A link that leads out of the destination is refused both as a parent of the member and as the
// member itself. By then first.sav must not have been written nor stale.sav deleted, which is why
// both trees are compared whole.
TEST(UnpackArchiveMirror, AMemberThatALinkWouldCarryOutsideIsRefused) {
    const struct {
        const char* label;
        const char* link;
        const char* link_target;  // below the outside directory
        const char* member;
    } cases[] = {
        {"directory link on the way", "saves", "", "saves/evil.sav"},
        {"file link as the member itself", "slot.sav", "victim.sav", "slot.sav"},
        {"dangling link as the member itself", "new.sav", "created.sav", "new.sav"},
        {"directory member through a link", "saves", "", "saves/newdir/"},
        {"link in a deeper directory", "sub/up", "", "sub/up/evil.sav"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path outside = dir.path() / "outside";
        const fs::path destination = dir.path() / "dest";
        write_file(outside / "victim.sav", "untouched");
        write_file(destination / "stale.sav", "stays");
        fs::create_directories((destination / c.link).parent_path());
        // In the dangling case created.sav does not exist, and writing through new.sav would
        // create it outside; looking only at existing targets would miss that. An empty
        // link_target stands for the outside directory itself.
        fs::create_symlink(outside / c.link_target, destination / c.link);
        const Tree outside_before = tree_of(outside);
        const Tree destination_before = tree_of(destination);

        const char type = std::string_view(c.member).ends_with('/') ? '5' : '0';
        auto unpacked = test::unpack_archive_mirror_as_found(
            archive_of({raw_member("first.sav", '0', "first"), raw_member(c.member, type, "evil")}),
            destination);
        ASSERT_FALSE(unpacked) << c.label;
        EXPECT_EQ(unpacked.error().kind(), ErrorKind::Io) << c.label;
        EXPECT_NE(unpacked.error().detail().find("outside"), std::string::npos) << c.label;
        EXPECT_EQ(tree_of(outside), outside_before) << c.label;
        EXPECT_EQ(tree_of(destination), destination_before) << c.label;
    }
}

// The emulator may write while a pull runs: what it wrote after the pull's check must outlive
// the pull, which then changes nothing.
TEST(UnpackArchiveMirror, AnEntryNewOrChangedSinceTheCheckStaysAndNothingElseChanges) {
    const struct {
        const char* label;
        // Runs between packing and unpacking, in the role of the emulator.
        std::function<void(const fs::path&)> change;
        const char* entry;  // the one the answer names
    } cases[] = {
        {"file created", [](const fs::path& save) { write_file(save / "new.sav", "new"); },
         "new.sav"},
        {"file rewritten",
         [](const fs::path& save) { write_file(save / "keep" / "b.sav", "more"); }, "keep/b.sav"},
        {"same size, other bytes and time",
         [](const fs::path& save) {
             // Going from b to B keeps the length at one byte, so the size cannot reveal the
             // change. The time is moved an hour ahead so that it differs however coarse the file
             // system's timestamps are.
             write_file(save / "keep" / "b.sav", "B");
             fs::last_write_time(save / "keep" / "b.sav",
                                 fs::file_time_type::clock::now() + std::chrono::hours(1));
         },
         "keep/b.sav"},
        {"file deleted", [](const fs::path& save) { fs::remove(save / "a.sav"); }, "a.sav"},
        {"directory created", [](const fs::path& save) { fs::create_directory(save / "d"); }, "d"},
    };
    // Unpacked, this would overwrite a.sav, create c.sav and made/x.sav, and delete keep/b.sav,
    // which it does not hold. One changed entry has to prevent all of that.
    const Bytes archive =
        archive_of({raw_member("a.sav", '0', "new a"), raw_member("c.sav", '0', "new c"),
                    raw_member("keep/", '5'), raw_member("made/x.sav", '0', "x")});
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path save = dir.path() / "save";
        write_file(save / "a.sav", "old a");
        write_file(save / "keep" / "b.sav", "b");
        // The listing in seen has to be taken before the change, as it is what the directory is
        // compared with. The as_found helper is given no listing, so it could not be told of this
        // earlier state.
        auto packed = pack_hashed_folder_archive(save);
        ASSERT_TRUE(packed);

        c.change(save);
        const Tree changed = tree_of(save);
        auto unpacked = unpack_archive_mirror(archive, save, packed->seen);
        ASSERT_FALSE(unpacked) << c.label;
        EXPECT_EQ(unpacked.error().message(), "I/O error: " + (save / c.entry).string() +
                                                  " changed while it was being synced; sync again")
            << c.label;
        EXPECT_EQ(tree_of(save), changed) << c.label;
    }
}

// A link inside the save can make two member paths one place, or a file a directory on
// another member's way: found before the first write, not half-way.
TEST(UnpackArchiveMirror, APlaceReachedDirectlyAndThroughALinkIsRefusedBeforeAnyWrite) {
    // Places are compared after links are resolved: linked/f and dir/f are both dir/f. Their
    // cleaned paths differ, so this is not the repeated member whose later data wins, and the
    // whole archive is refused.
    const struct {
        const char* label;
        const char* link;
        const char* link_target;
        Bytes archive;
        const char* detail;
    } cases[] = {
        {"a file through a link, then a directory there", "alias", "data",
         archive_of({raw_member("alias", '0', "x"), raw_member("data/", '5'),
                     raw_member("data/x", '0', "y")}),
         "archive member data/ is both a file and a directory"},
        {"a file directly and through a link", "alias.sav", "data",
         archive_of({raw_member("alias.sav", '0', "x"), raw_member("data", '0', "y")}),
         "archive members alias.sav and data would both be written to data"},
        {"a file below a linked directory and below the directory", "linked", "dir",
         archive_of({raw_member("dir/f", '0', "x"), raw_member("linked/f", '0', "y")}),
         "archive members dir/f and linked/f would both be written to dir/f"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "data", "old data");
        write_file(dir.path() / "dir" / "f", "old f");
        write_file(dir.path() / "other.sav", "old other");
        // The targets are relative and stay inside the destination, so these archives are refused
        // for the shared place and not for leading outside.
        fs::create_symlink(c.link_target, dir.path() / c.link);
        // Something else the archive changes, which must stay as it was too.
        Bytes archive = raw_member("other.sav", '0', "new other");
        // The end marker comes with c.archive, so other.sav goes in front as a bare member; a zero
        // block between the two would stop the reading there.
        archive.insert(archive.end(), c.archive.begin(), c.archive.end());
        const Tree before = tree_of(dir.path());
        auto unpacked = test::unpack_archive_mirror_as_found(archive, dir.path());
        ASSERT_FALSE(unpacked) << c.label;
        EXPECT_EQ(unpacked.error().detail(), c.detail) << c.label;
        EXPECT_EQ(tree_of(dir.path()), before) << c.label;
    }
}

// The rule against leading outside concerns links below the destination. A destination path that
// is a link itself is followed, and the file appears in real.
TEST(UnpackArchiveMirror, ADestinationThatIsItselfALinkIsUsed) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "dest");
    ASSERT_TRUE(test::unpack_archive_mirror_as_found(archive_of({raw_member("f", '0', "x")}),
                                                     dir.path() / "dest"));
    EXPECT_EQ(read_file(dir.path() / "real" / "f"), "x");
}

}  // namespace
}  // namespace vorn
