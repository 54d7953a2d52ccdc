// Any bytes as an archive a pull downloaded, unpacked over a small save (the staged unpack and
// its whole pass) in a scratch directory: a few files, a folder, a link to a file inside and one
// to a file outside, beside a sibling directory that no unpack may reach. Beyond the sanitizers'
// own findings: nothing lands outside the save, the archive reader and the unpack agree on
// refusing, a refusal leaves the save exactly as it was, and after an unpack every file member's
// bytes are at its place and the save packs again (while its links lead to files).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "archive/archive_fixtures.hpp"
#include "archive/detail/archive_reading.hpp"
#include "archive/save_pack.hpp"
#include "archive/save_unpack.hpp"
#include "fuzz/fuzz_require.hpp"
#include "platform/paths.hpp"
#include "test_support/unpack_as_found.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::testing::Tree;
using vorn::testing::tree_of;
using vorn::testing::write_file;

using vorn::fuzz::require;

// Everything below the scratch's parent but the save itself: the sibling, the journal folder.
Tree outside_of(const fs::path& base, const fs::path& save) {
    Tree outside = tree_of(base);
    std::erase_if(outside, [&](const auto& entry) {
        const std::string_view name = entry.first;
        return name.substr(0, name.find('/')) == save.filename().native();
    });
    return outside;
}

// One scratch directory for the whole run, in memory where the machine has a tmpfs, so that a
// pull's flushes cost nothing; reset only when an unpack changed the save.
class Scratch {
public:
    Scratch() {
        const fs::path memory = "/dev/shm";
        std::error_code code;
        std::string pattern =
            ((fs::is_directory(memory, code) ? memory : fs::temp_directory_path()) /
             "vorn-fuzz-XXXXXX")
                .string();
        require(::mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
        base_ = pattern;
        write_file(base_ / "sibling" / "s.txt", "outside");
        write_file(base_ / "sibling" / "inner" / "t.txt", "outside too");
        fs::create_directories(journals());
        reset();
        fixture_ = tree_of(save());
        outside_ = outside_of(base_, save());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    fs::path save() const { return base_ / "save"; }
    fs::path journals() const { return base_ / "journals"; }
    const Tree& fixture() const { return fixture_; }
    const Tree& outside() const { return outside_; }
    const fs::path& base() const { return base_; }

    void reset() const {
        fs::remove_all(save());
        write_file(save() / "a.sav", "alpha");
        write_file(save() / "dir" / "b.sav", "bravo");
        write_file(save() / "dir" / "deep" / "c.sav", "charlie");
        fs::create_symlink("a.sav", save() / "link.sav");
        fs::create_symlink("../sibling/s.txt", save() / "out.sav");
    }

private:
    fs::path base_;
    Tree fixture_;
    Tree outside_;
};

// Every file member's bytes at its place, the later member of a place winning.
void check_members_in_place(const fs::path& save, const vorn::ArchiveMembers& members) {
    std::map<std::string, std::string_view> last;
    for (const vorn::ArchiveMember& member : members.list) {
        const std::string place = vorn::joined_path(vorn::place_names(member.key));
        if (member.directory) {
            last.erase(place);
            continue;
        }
        last[place] =
            std::string_view(reinterpret_cast<const char*>(member.data.data()), member.data.size());
    }
    for (const auto& [place, data] : last) {
        require(vorn::testing::read_file(save / place) == data, "a file member is in its place");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    const std::span<const std::uint8_t> archive(data, size);
    const auto members = vorn::read_members(archive);

    auto seen = vorn::test::take_snapshot(scratch.save());
    require(seen.has_value(), "the save can be looked at");
    vorn::UnpackOptions options;
    options.journal_folder = scratch.journals();
    options.flush = vorn::Flush::EachFile;
    const auto unpacked = vorn::unpack_archive_mirror(archive, scratch.save(), *seen, options);

    require(outside_of(scratch.base(), scratch.save()) == scratch.outside(),
            "nothing outside the save changes");
    if (!members) require(!unpacked, "an archive the reader refuses is refused");
    const Tree now = tree_of(scratch.save());
    if (!unpacked) {
        require(!unpacked.error().message().empty(), "a refusal says what it refused");
        require(now == scratch.fixture(), "a refusal leaves the save as it was");
        return 0;
    }
    check_members_in_place(scratch.save(), *members);
    // A link is not a plain file, so it stays when the file it leads to goes or turns into a
    // folder, and the pack, which packs a link as the file it leads to, then refuses it by name.
    std::error_code code;
    if (fs::is_regular_file(scratch.save() / "link.sav", code)) {
        require(vorn::pack_hashed_folder_archive(scratch.save()).has_value(),
                "the save packs again");
    }
    if (now != scratch.fixture()) scratch.reset();
    return 0;
}
