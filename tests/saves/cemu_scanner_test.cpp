/*
 * Checks the reading of meta.xml and the scan that uses it, first on XML strings and then on
 * directory trees in a temp dir. The parser gives a title id and a name, or nothing if either is
 * lacking. The scan finds the save root from whichever level was chosen, then takes each pair of
 * eight-digit hex directories that holds a readable meta/meta.xml and a user directory. A listed
 * title's id comes from those two directory names, its name from the XML and its size from the
 * files under user.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "saves/cemu_scanner.hpp"
#include "saves/disk_lookups.hpp"
#include "test_support/read_denial.hpp"
#include "test_support/save_layout.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::write_sized_file;

// The inner text goes in unescaped, so a case can plant broken markup anywhere inside the root
// element.
std::string meta_xml(std::string_view inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<menu type=\"complex\" access=\"777\">\n" +
           std::string(inner) + "\n</menu>\n";
}

// The title_id is the same for each caller, whatever directory the file goes into; the scan tests
// can thus tell an id taken from the directory names from one read here.
std::string named_meta(std::string_view short_name) {
    return meta_xml(
        "<title_id type=\"hexBinary\" length=\"8\">0005000010101A00</title_id>"
        "<shortname_en type=\"string\" length=\"512\">" +
        std::string(short_name) + "</shortname_en>");
}

struct MetaCase {
    const char* label;
    std::string xml;
    std::optional<CemuMeta> meta;
};

TEST(CemuMetaXml, ReadsTheTitleIdAndTheBestName) {
    const std::string id = "<title_id>0005000010101A00</title_id>";
    // The references x41 and 66 are A and B, which gives AB between angle brackets, while CDATA
    // text keeps its ampersand sequence undecoded. Of the ids 01, 02 and blank, 02 stays: a later
    // value replaces an earlier one only if it is not blank. The literal split before Ban keeps
    // the B out of the hex escape.
    const MetaCase cases[] = {
        {"short name wins",
         meta_xml(id + "<shortname_en>Short</shortname_en>"
                       "<longname_en>Long</longname_en>"),
         CemuMeta{"0005000010101a00", "Short"}},
        {"long name collapsed",
         meta_xml(id + "<longname_en>  Sample\n   Game\r\n\tTitle </longname_en>"),
         CemuMeta{"0005000010101a00", "Sample Game Title"}},
        {"entities and character references",
         meta_xml(id + "<shortname_en>Tom &amp; Jerry &lt;&#x41;&#66;&gt;</shortname_en>"),
         CemuMeta{"0005000010101a00", "Tom & Jerry <AB>"}},
        {"CDATA kept as written",
         meta_xml(id + "<shortname_en>A <![CDATA[<b>&amp;</b>]]> Z</shortname_en>"),
         CemuMeta{"0005000010101a00", "A <b>&amp;</b> Z"}},
        {"Unicode white space",
         meta_xml(id + "<shortname_en>\xE3\x80\x80Ni\xC2\xA0"
                       "Ban\xE2\x80\xA8</shortname_en>"),
         CemuMeta{"0005000010101a00", "Ni Ban"}},
        {"later non-empty value replaces, empty keeps",
         meta_xml("<title_id>01</title_id><title_id>02</title_id><title_id> </title_id>"
                  "<shortname_en>One</shortname_en><shortname_en>Two</shortname_en>"
                  "<shortname_en>\n</shortname_en>"),
         CemuMeta{"02", "Two"}},
        {"element with a child loses its text",
         meta_xml(id +
                  "<shortname_en>Lost<b>inner</b></shortname_en><longname_en>Long</longname_en>"),
         CemuMeta{"0005000010101a00", "Long"}},
        {"self-closing and prefixed names do not count",
         meta_xml(id + "<shortname_en/><x:shortname_en xmlns:x=\"urn:x\">P</x:shortname_en>"
                       "<longname_en>Long</longname_en>"),
         CemuMeta{"0005000010101a00", "Long"}},
        {"element names are case-sensitive",
         meta_xml(id + "<ShortName_en>S</ShortName_en><longname_en>L</longname_en>"),
         CemuMeta{"0005000010101a00", "L"}},
        {"no title_id", meta_xml("<shortname_en>Name</shortname_en>"), std::nullopt},
        {"empty title_id", meta_xml("<title_id>  </title_id><shortname_en>N</shortname_en>"),
         std::nullopt},
        {"no name", meta_xml(id + "<shortname_en> </shortname_en>"), std::nullopt},
        {"empty input", "", std::nullopt},
    };
    for (const MetaCase& c : cases)
        EXPECT_EQ(parse_cemu_meta_xml(c.xml), c.meta) << c.label;
}

TEST(CemuMetaXml, DropsOnlyABrokenTextPieceButRejectsBrokenStructure) {
    const std::string id = "<title_id>0005000010101A00</title_id>";
    // The short name's text, with `before` placed ahead of it in the document.
    auto document = [&](std::string_view short_text, std::string_view before = "") {
        // The long name is there in each document built here, so a dropped short name shows as
        // Long and a refused document as nothing.
        return meta_xml(id + std::string(before) + "<shortname_en>" + std::string(short_text) +
                        "</shortname_en><longname_en>Long</longname_en>");
    };
    const CemuMeta short_name{"0005000010101a00", "Short"};
    const CemuMeta long_name{"0005000010101a00", "Long"};
    // A comment splits text into pieces that stand or fall alone: after Short, the piece with the
    // undefined entity goes and Short stays. In Sh\xFFort there is no split, so the whole name
    // goes. Faults of nesting are different and refuse the document, even when it holds a broken
    // piece as well.
    const MetaCase cases[] = {
        {"invalid UTF-8 in the short name", document("Sh\xFFort"), long_name},
        {"undefined entity in the short name", document("Short &foo;"), long_name},
        {"NUL reference in the short name", document("Short&#0;"), long_name},
        {"surrogate reference in the short name", document("&#xD800;Short"), long_name},
        {"only the broken piece of the short name goes", document("Short<!-- -->&foo; Extra"),
         short_name},
        {"Shift-JIS in another element",
         document("Short", "<publisher_ja>\x83\x54\x83\x93</publisher_ja>"), short_name},
        {"invalid UTF-8 in a comment and an attribute",
         document("Short", "<!-- \xFE --><publisher_ja lang=\"\xFF\">P</publisher_ja>"),
         short_name},
        {"undefined entity in another element",
         document("Short", "<publisher_en>&foo;</publisher_en>"), short_name},
        {"disallowed references in another element",
         document("Short", "<publisher_en>&#0;&#xD800;</publisher_en>"), short_name},
        {"broken text between elements", document("Short", "&foo;\xFF"), short_name},
        {"broken piece in the title id",
         meta_xml("<title_id>0005&foo;</title_id><shortname_en>Short</shortname_en>"),
         std::nullopt},
        {"misspelt end tag", meta_xml(id + "<shortname_en>Name</shortname_em>"), std::nullopt},
        {"misspelt end tag beside a broken piece", document("Sh\xFFort", "<a>&foo;</A>"),
         std::nullopt},
        {"unclosed root", "<menu>" + id + "<shortname_en>Name</shortname_en>", std::nullopt},
        {"end tag without a start tag", document("Short", "</publisher_en>"), std::nullopt},
        {"unterminated comment", document("Short", "<!-- "), std::nullopt},
    };
    for (const MetaCase& c : cases)
        EXPECT_EQ(parse_cemu_meta_xml(c.xml), c.meta) << c.label;
}

TEST(CemuMetaXml, ExpandsNoDeclaredOrExternalEntity) {
    TempDir temp;
    // The file exists and can be read, so its text would show up in the name if the entity were
    // loaded.
    const fs::path secret = temp.path() / "secret.txt";
    write_file(secret, "SECRET");
    // The short name is one piece with unresolved references, so it is dropped and the long name
    // is used. There the CDATA part stays literal, the predefined ampersand is decoded, and the
    // self-closing x leaves the text around it, unlike a child with a start and an end tag.
    const std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE menu [\n"
        "  <!ENTITY word \"Injected\">\n"
        "  <!ENTITY lol \"&word;&word;&word;&word;&word;&word;&word;&word;\">\n"
        "  <!ENTITY file SYSTEM \"file://" +
        secret.string() +
        "\">\n"
        "]>\n"
        "<menu><title_id>0005000010101A00</title_id>"
        "<shortname_en>A &word; &lol; &file; B</shortname_en>"
        "<longname_en>Long <![CDATA[&word;]]> &amp; <x/>end</longname_en></menu>";
    // Text that holds a reference the reader cannot resolve is dropped as a whole piece.
    EXPECT_EQ(parse_cemu_meta_xml(xml), (CemuMeta{"0005000010101a00", "Long &word; & end"}));
}

TEST(CemuMetaXml, WritesNothingToStandardError) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(parse_cemu_meta_xml("<menu><title_id>1</title_id></menux>"));
    EXPECT_FALSE(parse_cemu_meta_xml("<menu>&undefined;</menu>"));
    EXPECT_FALSE(parse_cemu_meta_xml("<!DOCTYPE menu SYSTEM \"http://127.0.0.1:9/x.dtd\"><menu/>"));
    // This call also ends the capture, giving standard error back to later tests.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// An emulator directory with three titles and the directories the scanner must pass by.
class CemuFolder : public ::testing::Test {
protected:
    void SetUp() override {
        add_title("00050000", "10101A00", "beta", 5);
        add_title("0005000A", "12AB34CD", "Alpha", 7);
        add_title("00050000", "00000001", "alpha", 0);
        // Not listed: no user, no meta.xml, a meta.xml without a name, bad names, a link.
        write_file(save_root / "00050000" / "00000002" / "meta" / "meta.xml", named_meta("X"));
        fs::create_directories(save_root / "00050000" / "00000003" / "user");
        write_file(save_root / "00050000" / "00000004" / "meta" / "meta.xml",
                   meta_xml("<title_id>1</title_id>"));
        fs::create_directories(save_root / "00050000" / "00000004" / "user");
        add_title("00050000", "0000005", "short", 1);
        add_title("00050000", "0000000G", "letter", 1);
        add_title("000500001", "00000006", "long group", 1);
        // Following the link would list beta a second time, under the id 0005000000000007.
        fs::create_directory_symlink(save_root / "00050000" / "10101A00",
                                     save_root / "00050000" / "00000007");
    }

    void add_title(const std::string& high, const std::string& low, const std::string& name,
                   std::size_t bytes) {
        const fs::path dir = save_root / high / low;
        write_file(dir / "meta" / "meta.xml", named_meta(name));
        fs::create_directories(dir / "user");
        // The file lies one level down, so the size has to be summed recursively. With zero bytes
        // user stays empty, and the title is still listed.
        if (bytes > 0) write_sized_file(dir / "user" / "80000001" / "save.dat", bytes);
    }

    // By id beta would come second and by raw bytes Alpha would come first, so this order shows a
    // sort by name without regard to case.
    std::vector<RyujinxTitle> expected() const {
        return {
            {"0005000000000001", "alpha", save_root / "00050000" / "00000001" / "user", 0},
            {"0005000a12ab34cd", "Alpha", save_root / "0005000A" / "12AB34CD" / "user", 7},
            {"0005000010101a00", "beta", save_root / "00050000" / "10101A00" / "user", 5},
        };
    }

    // These initialise in this order, each path built from the one before, so they must not be
    // reordered.
    TempDir temp;
    fs::path emulator = temp.path() / "Cemu";
    fs::path save_root = emulator / "mlc01" / "usr" / "save";
};

TEST_F(CemuFolder, GivesTheSameTitlesFromEachLevelOfTheFolder) {
    for (const fs::path& chosen :
         {emulator, emulator / "mlc01", emulator / "mlc01" / "usr", save_root}) {
        EXPECT_EQ(scan_cemu_saves(chosen), expected()) << chosen;
    }
}

TEST_F(CemuFolder, TakesAChosenDirectoryWithItsOwnGroupAsTheSaveRoot) {
    // With a hex group of its own the emulator directory is the save root, and mlc01 beneath it is
    // not searched: one title comes back, not four.
    write_file(emulator / "00050000" / "00000009" / "meta" / "meta.xml", named_meta("Own"));
    fs::create_directories(emulator / "00050000" / "00000009" / "user");
    auto titles = scan_cemu_saves(emulator);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].title_id, "0005000000000009");
    EXPECT_EQ(titles[0].subtree_path, emulator / "00050000" / "00000009" / "user");
}

// No real meta.xml comes near the limit; a larger one is not read, as a broken one.
TEST_F(CemuFolder, ATitleWhoseMetaXmlIsTooLargeIsNotListed) {
    const std::string at_limit = named_meta("Large");
    const fs::path large = save_root / "00050000" / "0000000A";
    // Newlines after the root element are legal XML, so this file of exactly kMaxMetadataBytes
    // still parses, and the next one is over by a single byte.
    write_file(large / "meta" / "meta.xml",
               at_limit + std::string(kMaxMetadataBytes - at_limit.size(), '\n'));
    fs::create_directories(large / "user");
    const fs::path too_large = save_root / "00050000" / "0000000B";
    write_file(too_large / "meta" / "meta.xml",
               at_limit + std::string(kMaxMetadataBytes - at_limit.size() + 1, '\n'));
    fs::create_directories(too_large / "user");

    std::vector<RyujinxTitle> titles = expected();
    titles.push_back({"000500000000000a", "Large", large / "user", 0});
    EXPECT_EQ(scan_cemu_saves(emulator), titles);
}

// A scan answers no error: a title whose meta.xml cannot be read is left out, as a broken one.
TEST_F(CemuFolder, ATitleWhoseMetaXmlCannotBeReadIsNotListed) {
    test::ReadDenial denial(save_root / "0005000A" / "12AB34CD" / "meta" / "meta.xml");
    // A process with enough rights reads the file in spite of the denial, and the test would then
    // prove nothing.
    if (!denial.in_effect()) GTEST_SKIP() << "this process reads every file";
    std::vector<RyujinxTitle> titles = expected();
    // Index 1 is Alpha, the title in 0005000A/12AB34CD.
    titles.erase(titles.begin() + 1);
    EXPECT_EQ(scan_cemu_saves(emulator), titles);
}

TEST(CemuScanner, ListsNothingWithoutASaveRoot) {
    TempDir temp;
    write_file(temp.path() / "file", "x");
    // A complete path to a save directory, but with no hex group inside.
    fs::create_directories(temp.path() / "mlc01" / "usr" / "save" / "not-hex");
    EXPECT_TRUE(scan_cemu_saves(temp.path() / "missing").empty());
    EXPECT_TRUE(scan_cemu_saves(temp.path() / "file").empty());
    EXPECT_TRUE(scan_cemu_saves(temp.path()).empty());
}

TEST(CemuScanner, FindsGroupDirectoriesByTheirListedType) {
    TempDir temp;
    const fs::path dir = temp.path() / "d";
    fs::create_directories(temp.path() / "target");
    EXPECT_FALSE(has_hex8_subdir(dir));
    write_file(dir / "0005000a", "file");
    fs::create_directory_symlink(temp.path() / "target", dir / "0005000b");
    // One digit short. Together with the plain file and the link to a directory, neither of which
    // counts despite an eight-digit name, it leaves the answer false.
    fs::create_directories(dir / "0005000");
    EXPECT_FALSE(has_hex8_subdir(dir));
    EXPECT_FALSE(has_hex8_subdir(dir / "0005000a"));
    // A real directory with eight hex digits, upper case included, is enough beside the entries
    // that do not count.
    fs::create_directories(dir / "0005000C");
    EXPECT_TRUE(has_hex8_subdir(dir));
}

}  // namespace
}  // namespace vorn
