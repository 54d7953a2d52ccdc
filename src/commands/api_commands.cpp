/*
 * Runs the page's requests that need the server: each body reads its arguments, makes a client
 * from the shared state, sends one call and writes the result as JSON. An argument that cannot be
 * read is rejected as plain text before a client is made, while a later failure goes back as an
 * AppError object. Only pairing changes shared state, in the session file and in memory.
 */
#include "commands/api_commands.hpp"

#include <mutex>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "app/session_file.hpp"

namespace vorn::commands {

Reply pair_device(AppState& state, const Args& args) {
    auto code = args.get<std::string>("code");
    if (!code) return reject_text(code.error());
    auto label = args.get<std::string>("label");
    if (!label) return reject_text(label.error());

    // The server spends the code on the claim: a session that could not be sealed afterwards
    // would be lost with it.
    if (auto sealable = check_session_sealing(); !sealable) return answer(fail(sealable.error()));

    // The call to the server is made before the lock is taken, so a slow answer does not hold up
    // others that need the session file.
    ApiClient client = api_client_from_state(state);
    auto claimed = client.claim_pairing(
        PairClaimRequest{std::move(*code), std::move(*label), std::string(kPairingPlatform)});
    if (!claimed) return answer(fail(claimed.error()));
    SavedSession session = claimed->to_session();

    auto path = state.session_path();
    if (!path) return answer(fail(path.error()));
    // Memory follows the file, so a session that could not be kept is not used either.
    std::lock_guard changing(state.session_file_lock);
    // The lock spans both the save and the set, so two pairings at once cannot leave one session
    // in the file and the other in memory.
    if (auto saved = save_session(*path, session); !saved) return answer(fail(saved.error()));
    state.session.set(session);
    return answer(session.to_ipc_json());
}

Reply match_game(AppState& state, const Args& args) {
    auto filename = args.get<std::string>("filename");
    if (!filename) return reject_text(filename.error());
    auto platform = args.get<std::string>("platform");
    if (!platform) return reject_text(platform.error());

    ApiClient client = api_client_from_state(state);
    auto matched = client.match_game(MatchGameRequest{std::move(*filename), std::move(*platform)});
    if (!matched) return answer(fail(matched.error()));
    return answer(matched->to_ipc_json());
}

Reply pending_conflicts(AppState& state, const Args&) {
    ApiClient client = api_client_from_state(state);
    auto pending = client.pending_conflicts();
    if (!pending) return answer(fail(pending.error()));
    return answer(pending->to_ipc_json());
}

Reply resolve_conflict(AppState& state, const Args& args) {
    auto slot_id = args.get<std::int64_t>("slotId");
    if (!slot_id) return reject_text(slot_id.error());
    // Both arguments are read before anything is sent, so a malformed body never reaches the
    // server.
    auto body = args.get<ResolveConflictRequest>("body");
    if (!body) return reject_text(body.error());

    ApiClient client = api_client_from_state(state);
    auto resolved = client.resolve_conflict(*slot_id, *body);
    if (!resolved) return answer(fail(resolved.error()));
    return answer(resolved->to_ipc_json());
}

}  // namespace vorn::commands
