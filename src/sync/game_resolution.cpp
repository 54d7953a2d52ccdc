/*
 * Settles which server game a title belongs to, trying the stored record first, then a match
 * request, then creating a game. An error from either request ends the search at once, so a failed
 * match request never leads to a new game.
 */
#include "sync/game_resolution.hpp"

#include "api/api_client.hpp"
#include "platform/unicode.hpp"
#include "sync/upload_filename.hpp"

namespace vorn {

Result<std::optional<ResolvedGame>> resolve_game(SyncContext& context, const TrackedFolder& folder,
                                                 const RyujinxTitle& title,
                                                 const std::optional<LocalFileRecord>& record) {
    if (record && record->game_id) {
        return ResolvedGame{record->game_title.value_or(""),
                            record->match_source.value_or("cached"), *record->game_id};
    }

    auto match =
        context.api.match_game(MatchGameRequest{upload_filename(folder, title), folder.platform});
    if (!match) return fail(match.error());
    // A game that arrives with the source "none" still counts as unmatched.
    if (match->game && match->source != "none") {
        return ResolvedGame{match->game->title, match->source, match->game->id};
    }

    // A missing or blank name gives an empty result, not an error.
    if (!title.human_name) return std::nullopt;
    const std::string name(unicode::trim_white_space(*title.human_name));
    if (name.empty()) return std::nullopt;

    auto created = context.api.create_game(CreateGameRequest{folder.platform, name, true});
    if (!created) return fail(created.error());
    return ResolvedGame{created->title, folder.platform + "-auto", created->id};
}

}  // namespace vorn
