/*
 * Checks how Ryujinx saves are found and described, on directory trees in a temp dir. The chosen
 * path is first resolved to a save root and, where the layout allows, an emulator root. Each save
 * directory named with sixteen hex digits gives its title id from ExtraData0 or ExtraData1, and
 * that id leads to a metadata.json with the name under the emulator root. The size is summed over
 * directory 0, else 1, else the save directory itself. Titles come back ordered by id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "saves/disk_lookups.hpp"
#include "saves/ryujinx_scanner.hpp"
#include "test_support/read_denial.hpp"
#include "test_support/save_layout.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::little_endian;
using test::write_file;
using test::write_sized_file;

// An emulator directory with three usable saves and the directories the scanner must pass by.
class RyujinxFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Upper-case name; id from ExtraData0; both 0 and 1, so 0 is the subtree.
        write_file(save_root / "00000000000000A1" / "ExtraData0",
                   little_endian(0x0100000000003000));
        // The files in 0 make 3 + 5 = 8 bytes; a total of 108 would show that 1 had been counted
        // too.
        write_sized_file(save_root / "00000000000000A1" / "0" / "a.bin", 3);
        write_sized_file(save_root / "00000000000000A1" / "0" / "deep" / "b.bin", 5);
        write_sized_file(save_root / "00000000000000A1" / "1" / "ignored.bin", 100);
        // ExtraData0 starts with zeros, ExtraData1 holds the id; only 1.
        write_file(save_root / "0000000000000002" / "ExtraData0", std::string(8, '\0') + "x");
        // Zero means no id, and the x in the ninth byte of ExtraData0 does not change that: only
        // the first eight bytes count, so the id has to come from this file.
        write_file(save_root / "0000000000000002" / "ExtraData1",
                   little_endian(0x0100000000002000));
        write_sized_file(save_root / "0000000000000002" / "1" / "c.bin", 4);
        // ExtraData0 missing, ExtraData1 valid; neither 0 nor 1: the save directory itself.
        write_file(save_root / "0000000000000003" / "ExtraData1",
                   little_endian(0x0100000000001000));

        // Not save directories: 15 and 17 characters, a letter beyond f, a file, a link, no id.
        write_file(save_root / "000000000000001" / "ExtraData0", little_endian(1));
        write_file(save_root / "00000000000000001" / "ExtraData0", little_endian(1));
        write_file(save_root / "000000000000000g" / "ExtraData0", little_endian(1));
        write_file(save_root / "0000000000000005", little_endian(1));
        fs::create_directory_symlink(save_root / "00000000000000A1",
                                     save_root / "0000000000000006");
        // Five bytes are too few for an id and eight zeros are none, so neither file here gives
        // one.
        write_file(save_root / "0000000000000007" / "ExtraData0", "short");
        write_file(save_root / "0000000000000007" / "ExtraData1", std::string(8, '\0'));

        // Folders under games go by title id, not by save directory. There is none for
        // 0100000000002000, which is why that title has no name.
        write_file(emulator / "games" / "0100000000003000" / "gui" / "metadata.json",
                   R"({"title":"Alpha Game","other":1})");
        write_file(emulator / "games" / "0100000000001000" / "gui" / "metadata.json",
                   R"({"title":"Zulu"})");
    }

    // Sorted by title id: neither the names, with Zulu first, nor the save directories, with 3
    // before 2, are in order.
    std::vector<RyujinxTitle> expected() const {
        return {
            // The save directory itself: its ExtraData1 is the one file.
            {"0100000000001000", "Zulu", save_root / "0000000000000003", 8},
            {"0100000000002000", std::nullopt, save_root / "0000000000000002" / "1", 4},
            {"0100000000003000", "Alpha Game", save_root / "00000000000000A1" / "0", 8},
        };
    }

    TempDir temp;
    fs::path emulator = temp.path() / "Ryujinx";
    fs::path save_root = emulator / "bis" / "user" / "save";
};

TEST_F(RyujinxFolder, GivesTheSameTitlesFromEachLevelOfTheFolder) {
    // The last form ends in a slash, which must not stop it from being recognised as
    // bis/user/save.
    for (const fs::path& chosen : {emulator, emulator / "bis", emulator / "bis" / "user", save_root,
                                   fs::path(save_root.native() + "/")}) {
        EXPECT_EQ(scan_ryujinx_saves(chosen), expected()) << chosen;
    }
}

TEST_F(RyujinxFolder, ResolvesTheSaveAndEmulatorRootsAtEachLevel) {
    const RyujinxRoots roots{save_root, emulator};
    EXPECT_EQ(resolve_ryujinx_roots(emulator), roots);
    EXPECT_EQ(resolve_ryujinx_roots(save_root), roots);
    EXPECT_EQ(resolve_ryujinx_roots(emulator / "bis"), roots);
    EXPECT_EQ(resolve_ryujinx_roots(emulator / "bis" / "user"), roots);
    // Only the path's text decides the save-directory case.
    EXPECT_EQ(resolve_ryujinx_roots("/nowhere/bis/user/save"),
              (RyujinxRoots{"/nowhere/bis/user/save", "/nowhere"}));
    EXPECT_EQ(resolve_ryujinx_roots("/bis/user/save"), (RyujinxRoots{"/bis/user/save", "/"}));
    // Save with a capital is a different name, so the path is its own save root and the emulator
    // root stays empty.
    EXPECT_EQ(resolve_ryujinx_roots("/x/bis/user/Save"), (RyujinxRoots{"/x/bis/user/Save", {}}));
}

TEST_F(RyujinxFolder, ListsACopiedSaveRootWithoutNames) {
    // A folder named backup has no bis/user/save ending, so no emulator root is known and no names
    // can be looked up.
    const fs::path copy = temp.path() / "backup";
    // copy_symlinks keeps the link a link. Copied as a directory it would be a usable save and
    // make a fourth title.
    fs::copy(save_root, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto titles = scan_ryujinx_saves(copy);
    ASSERT_EQ(titles.size(), 3u);
    for (const RyujinxTitle& title : titles)
        EXPECT_FALSE(title.human_name) << title.title_id;
    EXPECT_EQ(titles[2].subtree_path, copy / "00000000000000A1" / "0");
}

TEST_F(RyujinxFolder, KeepsTitlesWithTheSameIdInListingOrder) {
    write_file(save_root / "00000000000000b1" / "ExtraData0", little_endian(0x0100000000003000));
    // The order of a directory listing is unspecified, so the expected order is recorded from the
    // same directory instead of written down. Sorting by id must then leave the two equal ids in
    // that order.
    std::vector<fs::path> listing_order;
    for (const auto& entry : fs::directory_iterator(save_root)) {
        const std::string name = entry.path().filename();
        if (name == "00000000000000A1") listing_order.push_back(entry.path() / "0");
        if (name == "00000000000000b1") listing_order.push_back(entry.path());
    }
    auto titles = scan_ryujinx_saves(emulator);
    ASSERT_EQ(titles.size(), 4u);
    EXPECT_EQ(titles[2].title_id, "0100000000003000");
    EXPECT_EQ(titles[3].title_id, "0100000000003000");
    EXPECT_EQ((std::vector<fs::path>{titles[2].subtree_path, titles[3].subtree_path}),
              listing_order);
}

TEST_F(RyujinxFolder, CountsZeroBytesWhenASubdirectoryCannotBeRead) {
    // a.bin beside it stays readable, yet the total must be 0 and not 3: a partial sum is not
    // given out.
    const fs::path locked = save_root / "00000000000000A1" / "0" / "deep";
    test::ReadDenial denial(locked);
    if (!denial.in_effect()) GTEST_SKIP() << "this process reads every directory";
    auto titles = scan_ryujinx_saves(emulator);
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[2].title_id, "0100000000003000");
    EXPECT_EQ(titles[2].total_bytes, 0u);
    EXPECT_EQ(titles[1].total_bytes, 4u);
}

// A scan answers no error: a piece it cannot read is left out, as a broken one.
TEST_F(RyujinxFolder, AnUnreadableMetadataFileLeavesOnlyTheNameOut) {
    test::ReadDenial denial(emulator / "games" / "0100000000003000" / "gui" / "metadata.json");
    if (!denial.in_effect()) GTEST_SKIP() << "this process reads every file";
    std::vector<RyujinxTitle> titles = expected();
    // Index 2 is the title 0100000000003000; its path and size do not depend on the metadata.
    titles[2].human_name.reset();
    EXPECT_EQ(scan_ryujinx_saves(emulator), titles);
}

TEST(RyujinxScanner, ListsNothingForAMissingPathOrAFile) {
    TempDir temp;
    write_file(temp.path() / "file", "x");
    EXPECT_TRUE(scan_ryujinx_saves(temp.path() / "missing").empty());
    EXPECT_TRUE(scan_ryujinx_saves(temp.path() / "file").empty());
    EXPECT_TRUE(scan_ryujinx_saves(temp.path()).empty());
}

TEST(RyujinxScanner, ReadsTheIdFromTheFirstUsableExtraData) {
    struct Case {
        const char* label;
        // An empty optional means the file is not written, which differs from a file with no
        // usable id.
        std::optional<std::string> extra0;
        std::optional<std::string> extra1;
        std::optional<std::string> id;
    };
    const std::string valid1 = little_endian(0x0100000000001000);
    // The lowest byte comes first, so EF CD AB 89 67 45 23 01 reads as 0123456789abcdef, and 34 12
    // with six zeros as 1234, padded to sixteen digits. The explicit length of 8 keeps the zeros,
    // where a plain literal would end.
    const Case cases[] = {
        {"byte order", std::string("\xEF\xCD\xAB\x89\x67\x45\x23\x01", 8), {}, "0123456789abcdef"},
        {"padded", std::string("\x34\x12\0\0\0\0\0\0", 8), {}, "0000000000001234"},
        {"bytes after 8 ignored", little_endian(0x1234) + "tail", valid1, "0000000000001234"},
        {"0 missing", {}, valid1, "0100000000001000"},
        {"0 short", std::string("\x01\x02\x03\x04\x05\x06\x07", 7), valid1, "0100000000001000"},
        {"0 zero", std::string(8, '\0') + "\x01", valid1, "0100000000001000"},
        {"both unusable", std::string(4, '\x01'), std::string(8, '\0'), std::nullopt},
        {"neither", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir temp;
        if (c.extra0) write_file(temp.path() / "ExtraData0", *c.extra0);
        if (c.extra1) write_file(temp.path() / "ExtraData1", *c.extra1);
        EXPECT_EQ(ryujinx_title_id(temp.path()), c.id) << c.label;
    }
}

TEST(RyujinxScanner, ReadsTheNameOnlyFromAStrictMetadataObject) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // Of two title keys the last counts, and spaces inside the value stay. A byte order mark, a
    // trailing comma or text after the object voids the file. The object is 16 bytes long, so
    // padding of kMaxMetadataBytes - 16 reaches the limit exactly and - 15 goes one byte over.
    const Case cases[] = {
        {R"({"title":"Game"})", "Game"},
        {" \n{\"title\":\"  Spaced  \"}\r\n", "  Spaced  "},
        {R"({"title":"First","title":"Last"})", "Last"},
        {R"({"title":""})", std::nullopt},
        {R"({"title":5})", std::nullopt},
        {R"({"title":null})", std::nullopt},
        {R"({"name":"Game"})", std::nullopt},
        {R"(["title","Game"])", std::nullopt},
        {R"({"title":"Game"} trailing)", std::nullopt},
        {R"({"title":"Game",})", std::nullopt},
        {"\xEF\xBB\xBF{\"title\":\"Game\"}", std::nullopt},
        {"{\"title\":\"G\xFF\"}", std::nullopt},
        {"", std::nullopt},
        // No real one comes near this size; a larger file is not read, as a broken one.
        {R"({"title":"Game"})" + std::string(kMaxMetadataBytes - 16, ' '), "Game"},
        {R"({"title":"Game"})" + std::string(kMaxMetadataBytes - 15, ' '), std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir temp;
        write_file(temp.path() / "games" / "0100000000001000" / "gui" / "metadata.json", c.text);
        EXPECT_EQ(ryujinx_human_name(temp.path(), "0100000000001000"), c.name)
            << c.text.substr(0, 40);
    }
    TempDir empty;
    EXPECT_EQ(ryujinx_human_name(empty.path(), "0100000000001000"), std::nullopt);
}

// A pipe has no end and would hold the scan forever; it reads as a file that cannot be read.
TEST(RyujinxScanner, PipesInASaveFolderAreNotRead) {
    TempDir temp;
    const fs::path save_dir = temp.path() / "bis" / "user" / "save" / "0000000000000001";
    fs::create_directories(save_dir);
    // Opening a pipe for reading waits for a writer, and there is none, so a plain open would
    // never return.
    ASSERT_EQ(::mkfifo((save_dir / "ExtraData0").c_str(), 0600), 0);
    // A valid second file lets the title be found although the first is a pipe; the pipe at
    // metadata.json then costs the name alone.
    write_file(save_dir / "ExtraData1", little_endian(0x0100000000001000));
    const fs::path gui = temp.path() / "games" / "0100000000001000" / "gui";
    fs::create_directories(gui);
    ASSERT_EQ(::mkfifo((gui / "metadata.json").c_str(), 0600), 0);

    auto titles = scan_ryujinx_saves(temp.path());
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].title_id, "0100000000001000");
    EXPECT_EQ(titles[0].human_name, std::nullopt);
}

TEST(RyujinxScanner, SumsRegularFilesWithoutFollowingLinks) {
    TempDir temp;
    const fs::path outside = temp.path() / "outside";
    write_sized_file(outside / "big.bin", 1000);
    const fs::path subtree = temp.path() / "subtree";
    write_sized_file(subtree / "a.bin", 10);
    write_sized_file(subtree / "d" / "e" / "b.bin", 20);
    fs::create_directory(subtree / "empty");
    // Neither this link nor the ones below may add bytes: the first two would add 1000 each, and
    // loop leads back to the directory being summed.
    fs::create_symlink(outside / "big.bin", subtree / "file-link");
    fs::create_directory_symlink(outside, subtree / "d" / "dir-link");
    fs::create_symlink(temp.path() / "gone", subtree / "dangling");
    fs::create_directory_symlink(subtree, subtree / "loop");

    EXPECT_EQ(subtree_total_bytes(subtree), 30u);
    // The directory itself is followed when it is a link.
    fs::create_directory_symlink(subtree, temp.path() / "subtree-link");
    EXPECT_EQ(subtree_total_bytes(temp.path() / "subtree-link"), 30u);
    EXPECT_EQ(subtree_total_bytes(temp.path() / "missing"), 0u);
}

}  // namespace
}  // namespace vorn
