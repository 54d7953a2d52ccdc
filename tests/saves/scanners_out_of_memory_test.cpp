/*
 * Runs the Ryujinx and Cemu scanners while chosen allocations are refused, to prove that a
 * shortage of memory ends in std::bad_alloc or in a reduced result, never in a crash or in wrong
 * data. The fixture writes a small save tree for each emulator. One undisturbed scan gives the
 * reference, a second counts the allocations, and the later scans run under refusals and are
 * compared with the reference.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "saves/cemu_scanner.hpp"
#include "saves/ryujinx_scanner.hpp"
#include "test_support/refused_allocations.hpp"
#include "test_support/save_layout.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::RefusedAllocations;
using test::write_file;
using test::write_sized_file;

using Scan = std::function<std::vector<RyujinxTitle>(const fs::path&)>;

// A scan that ran out of memory partway either stops with std::bad_alloc or, where a failure is
// the scanner's to absorb, goes without what the failure rules let it: a whole title, a name or
// a size. So `scanned` is `whole` with some titles left out and some names and sizes missing.
bool allowed_by_the_failure_rules(const std::vector<RyujinxTitle>& scanned,
                                  const std::vector<RyujinxTitle>& whole) {
    // Both lists are walked in step and next only moves forward, so a title that is out of order,
    // repeated or unknown fails. With a whole of A, B, C, the scan A, C passes by skipping B,
    // while C, A fails because nothing is left after C.
    auto next = whole.begin();
    for (const RyujinxTitle& title : scanned) {
        while (next != whole.end() && next->subtree_path != title.subtree_path)
            ++next;
        if (next == whole.end() || next->title_id != title.title_id) return false;
        // An absent name and a size of 0 count as missing and are let through; a value that is
        // present must equal the reference.
        if (title.human_name && title.human_name != next->human_name) return false;
        if (title.total_bytes != 0 && title.total_bytes != next->total_bytes) return false;
        ++next;
    }
    return true;
}

class ScannersOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path save_root = ryujinx / "bis" / "user" / "save";
        for (std::uint64_t i = 1; i <= 4; ++i) {
            // The folder name and ExtraData0 must give the same id for the name to be found. For i
            // = 2 the text is 0100000000002000 and the number is 0x0100000000002000, stored
            // little-endian.
            const std::string id = "010000000000" + std::to_string(1000 * i);
            const fs::path save = save_root / ("000000000000000" + std::to_string(i));
            write_file(save / "ExtraData0", test::little_endian(0x0100000000000000 + 0x1000 * i));
            // The sizes 10, 20, 30 and 40 differ and are not zero, so a size taken from another
            // title, or a partial one, cannot pass for a missing one.
            write_sized_file(save / "0" / "deep" / "file.bin", 10 * i);
            write_file(ryujinx / "games" / id / "gui" / "metadata.json",
                       R"({"title":"Game )" + std::to_string(i) + R"("})");
        }
        const fs::path cemu_root = cemu / "mlc01" / "usr" / "save";
        for (const char* group : {"00050000", "0005000E"}) {
            for (const char* title : {"10101A00", "10102B00"}) {
                const fs::path dir = cemu_root / group / title;
                // The title_id in the XML is the same in the four files, so the titles are told
                // apart by their folders.
                write_file(
                    dir / "meta" / "meta.xml",
                    std::string("<menu><title_id>0005000010101A00</title_id><shortname_en>") +
                        title + "</shortname_en></menu>");
                write_sized_file(dir / "user" / "slot" / "save.dat", 7);
            }
        }
    }

    // Scans once with each allocation refused in turn, then with memory that keeps running out.
    void expect_no_scan_ends_the_process(const Scan& scan, const fs::path& folder) {
        const std::vector<RyujinxTitle> whole = scan(folder);
        ASSERT_FALSE(whole.empty());
        std::size_t allocations = 0;
        {
            // Allocations are numbered from 1, so refusing number 0 refuses none and merely counts
            // them. The block ends the counting before the loop sets up its own refusals.
            const auto counting = RefusedAllocations::only(0);
            (void)scan(folder);
            allocations = counting.counted();
        }
        for (std::size_t nth = 1; nth <= allocations; ++nth) {
            auto scanned =
                scan_while([nth] { return RefusedAllocations::only(nth); }, scan, folder);
            // No value means that the scan stopped with std::bad_alloc, which is a permitted
            // outcome and leaves nothing to compare.
            if (scanned) {
                EXPECT_TRUE(allowed_by_the_failure_rules(*scanned, whole)) << nth;
            }
        }
        for (const std::size_t every : {2U, 3U, 7U}) {
            for (const std::size_t min_bytes : {1U, 64U}) {
                auto scanned = scan_while(
                    [=] { return RefusedAllocations::every(every, min_bytes); }, scan, folder);
                if (scanned) {
                    EXPECT_TRUE(allowed_by_the_failure_rules(*scanned, whole))
                        << every << " " << min_bytes;
                }
            }
        }
    }

    // What the scan answers while the refusals hold; none when it stopped for want of memory.
    template <class MakeRefusals>
    static std::optional<std::vector<RyujinxTitle>> scan_while(MakeRefusals make_refusals,
                                                               const Scan& scan,
                                                               const fs::path& folder) {
        // The refusals are created here, not by the caller, so that they cover the scan and end on
        // return. The comparison and the test's own messages then allocate freely. An exception
        // other than std::bad_alloc is not caught and fails the test.
        const auto refusals = make_refusals();
        try {
            return scan(folder);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }

    // Must stay ahead of the two paths, whose initialisers call temp.path(); members are
    // initialised in the order of declaration.
    TempDir temp;
    fs::path ryujinx = temp.path() / "Ryujinx";
    fs::path cemu = temp.path() / "Cemu";
};

TEST_F(ScannersOutOfMemory, RyujinxScanStopsOrGoesWithoutWhatTheRulesAllow) {
    expect_no_scan_ends_the_process(scan_ryujinx_saves, ryujinx);
}

TEST_F(ScannersOutOfMemory, CemuScanStopsOrGoesWithoutWhatTheRulesAllow) {
    expect_no_scan_ends_the_process(scan_cemu_saves, cemu);
}

}  // namespace
}  // namespace vorn
