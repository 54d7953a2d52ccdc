#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/sync_context.hpp"

namespace vorn {

// The server game a title's saves belong to, and how it was found.
struct ResolvedGame {
    std::string game_title;  // may be empty on the cached road
    std::string match_source;
    std::int64_t game_id = 0;

    friend bool operator==(const ResolvedGame&, const ResolvedGame&) = default;
};

// The remembered game, else the server's match of the upload file name, else a new game
// named after the title; none when the title is unmatched.
Result<std::optional<ResolvedGame>> resolve_game(SyncContext& context, const TrackedFolder& folder,
                                                 const RyujinxTitle& title,
                                                 const std::optional<LocalFileRecord>& record);

}  // namespace vorn
