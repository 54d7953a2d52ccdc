/*
 * Turns a session into the JSON text of its file and back, with the token sealed on the way out
 * and opened on the way in. Saving checks the text, seals the token, builds the JSON and hands it
 * to the file replacement; loading reads the file, parses the record and unseals the token. The
 * overloads without a protection take the current user's and forward to the ones that do the work.
 */
#include "app/session_file.hpp"

#include "app/json_file.hpp"
#include "json/json_record.hpp"
#include "json/json_writer.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"

namespace vorn {

template <>
struct json::RecordSchema<SavedSession> {
    static constexpr std::string_view name = "struct SavedSession";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    // These keys have to stay the same as the ones compact_json writes, since load_session reads
    // back its text.
    static constexpr auto fields = std::make_tuple(field("device_id", &SavedSession::device_id),
                                                   field("token", &SavedSession::token),
                                                   field("user_name", &SavedSession::user_name),
                                                   field("user_email", &SavedSession::user_email));
};

namespace {

// Far above any real session: a bearer token has to fit in a request header.
constexpr std::size_t kSessionFileLimit = 64 * 1024;

// The token comes as its own argument so that one layout serves both the file, which gets the
// sealed token, and to_ipc_json, which gets the plain one; session.token is not read here.
std::string compact_json(const SavedSession& session, std::string_view token) {
    json::Writer w;
    w.begin_object();
    w.key("device_id").integer(session.device_id);
    w.key("token").string(token);
    w.key("user_name").string(session.user_name);
    w.key("user_email").string(session.user_email);
    w.end_object();
    return std::move(w).take();
}

Result<std::string> encode_session(const SavedSession& session, const TokenProtection& protection) {
    // Bytes that are not UTF-8 would make a file that the next start-up refuses to read.
    for (const auto* text : {&session.token, &session.user_name, &session.user_email}) {
        if (!utf8::is_valid(*text)) {
            return fail(AppError::vault("session encode: text is not valid UTF-8"));
        }
    }
    auto sealed = protection.protect(session.token);
    if (!sealed) return fail(AppError::vault("session encode: " + sealed.error()));
    std::string text = compact_json(session, *sealed);
    // Measured on the finished text, with the sealed token and the JSON escapes in it.
    // load_session reads with the same limit, so a session that is too long fails when it is
    // saved: 65536 bytes pass, 65537 do not.
    if (text.size() > kSessionFileLimit) {
        return fail(AppError::vault("session encode: larger than " +
                                    std::to_string(kSessionFileLimit) + " bytes"));
    }
    return text;
}

}  // namespace

std::string SavedSession::to_ipc_json() const {
    return compact_json(*this, token);
}

Result<std::optional<SavedSession>> load_session(const std::filesystem::path& path,
                                                 const TokenProtection& protection) {
    auto text = read_regular_file(path, kSessionFileLimit);
    if (!text) return fail(text.error());
    // The outer result tells of a failed read, the inner optional of a missing file, which counts
    // as signed out and not as an error.
    if (!*text) return std::optional<SavedSession>();
    auto session = json::read_text<SavedSession>(**text);
    if (!session) return fail(AppError::vault("session parse: " + session.error()));
    auto token = protection.unprotect(session->token);
    // An error from unprotect ends the load, unlike its empty result, which leaves the token as it
    // was read.
    if (!token) return fail(AppError::vault(token.error()));
    // A token that does not open is taken as written: files from before protection still load.
    if (*token) session->token = std::move(**token);
    return std::optional<SavedSession>(std::move(*session));
}

Result<void> save_session(const std::filesystem::path& path, const SavedSession& session,
                          const TokenProtection& protection) {
    // The callable borrows session and protection by reference, so it is valid only during this
    // call.
    return replace_json_file(
        path, "session", [&] { return encode_session(session, protection); },
        FileAccess::OwnerOnly);
}

Result<void> check_session_sealing(const TokenProtection& protection) {
    // Only the key is made ready. The UTF-8 and size checks need a real session, so a save can
    // still fail after this has succeeded.
    if (auto ready = protection.prepare_key(); !ready) {
        return fail(AppError::vault("session encode: " + ready.error()));
    }
    return {};
}

Result<std::optional<SavedSession>> load_session(const std::filesystem::path& path) {
    return load_session(path, TokenProtection::for_current_user());
}

Result<void> save_session(const std::filesystem::path& path, const SavedSession& session) {
    return save_session(path, session, TokenProtection::for_current_user());
}

Result<void> check_session_sealing() {
    return check_session_sealing(TokenProtection::for_current_user());
}

}  // namespace vorn
