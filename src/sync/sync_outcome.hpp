#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/game_messages.hpp"

namespace vorn {

// What one sync of one title came to: the answer of `sync_title` and `sync_title_with_slot`.
struct SyncOutcome {
    struct UpToDate {
        std::string display_name;
    };
    struct Pulled {
        std::string display_name;
        std::string slot_name;
        std::int64_t version_id = 0;
    };
    struct Committed {
        std::string display_name;
        std::string slot_name;
        std::int64_t version_id = 0;
    };
    struct Conflict {
        std::string display_name;
        std::string slot_name;
        std::optional<std::string> branch_name;
    };
    struct Unmatched {
        std::string display_name;
    };
    struct NeedSlotChoice {
        std::string display_name;
        std::int64_t game_id = 0;
        std::string game_title;
        std::vector<SlotRef> slots;
    };
    struct Failed {
        std::string display_name;
        std::string message;
    };

    std::variant<UpToDate, Pulled, Committed, Conflict, Unmatched, NeedSlotChoice, Failed> value;

    // "up_to_date", "pulled", ...: the "kind" of the JSON form.
    std::string_view kind() const;
    // {"kind":...} followed by the variant's fields in order; every key always written.
    std::string to_json() const;
};

}  // namespace vorn
