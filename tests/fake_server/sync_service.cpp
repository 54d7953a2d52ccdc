/*
 * Answers the save-sync API from state held in memory. handle() locks mutex_ for the whole request
 * and route() picks the endpoint: signed storage paths and pairing claims need no token, the rest
 * need one from a device that is not revoked. An archive arrives in three steps: prepare_commit()
 * issues a signed URL, storage() keeps the bytes under their hash and commit_version() records a
 * version that refers to them. add_version_locked() either advances the slot's head or puts the
 * version on a conflict branch, which resolve_conflict() settles. The methods that seed or inspect
 * state take the mutex themselves.
 */
#include "fake_server/sync_service.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>

namespace vorn::fake_server {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Carries either a value read from a request body or the message for a 400 answer. For optional
// fields the value is itself an optional, so "wrong type", "absent" and "present" stay three
// different outcomes.
template <class T>
using Field = std::expected<T, std::string>;

// Writes compact JSON. Strict mode would throw on text that is not valid UTF-8, such as a seeded
// name; here the bad bytes are replaced instead.
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ServiceAnswer json_answer(int status, const OrderedJson& value) {
    return {status, dump(value)};
}

ServiceAnswer error_answer(int status, const std::string& message) {
    OrderedJson body;
    body["error"] = message;
    return json_answer(status, body);
}

ServiceAnswer text_answer(int status, std::string text) {
    return {status, std::move(text), "text/plain"};
}

// With exceptions switched off, a syntax error gives a discarded value. Valid JSON that is not an
// object, such as a list or a number, is turned away as well, so the field readers can rely on an
// object.
std::optional<Json> parse_object(const std::string& body) {
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// An explicit null counts as absent. The pointer leads into `object` and is valid only as long as
// that lives.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Field<std::optional<std::string>> optional_string(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(std::string(key) + " must be a string");
    return value->get<std::string>();
}

// Requires presence, not content: an empty string passes, and endpoints that cannot use one check
// for it themselves.
Field<std::string> required_string(const Json& object, const char* key) {
    auto value = optional_string(object, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(std::string(key) + " is required");
    return **value;
}

Field<std::optional<std::int64_t>> optional_integer(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::optional<std::int64_t>{};
    // The parser keeps large positive numbers as unsigned, and is_number_integer() accepts those
    // too. Without this check 9223372036854775808, one above the largest int64, would wrap to a
    // negative number. A value such as 1.0 is a float and is refused.
    const bool too_large = value->is_number_unsigned() &&
                           value->get<std::uint64_t>() >
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!value->is_number_integer() || too_large) {
        return std::unexpected(std::string(key) + " must be an integer");
    }
    return value->get<std::int64_t>();
}

Field<std::int64_t> required_integer(const Json& object, const char* key) {
    auto value = optional_integer(object, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(std::string(key) + " is required");
    return **value;
}

Field<std::optional<bool>> optional_boolean(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::optional<bool>{};
    if (!value->is_boolean()) return std::unexpected(std::string(key) + " must be a boolean");
    return value->get<bool>();
}

// Only lowercase digits pass. Archives are looked up by the text that sha256_hex() produces, so an
// uppercase spelling of the same hash would never be found.
bool is_content_hash(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::int64_t> parse_id(const std::string& text) {
    // Eighteen digits stay below the int64 limit of about 9.2e18, so the sum below cannot
    // overflow. Signs, blanks and an empty text give nothing.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    // Starts behind the leading slash, so "/api/v1/games" gives "api", "v1" and "games". A
    // trailing slash adds an empty last part, and "/api/v1/games/" therefore matches no route.
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "  Star Trail " has its first kept character at 2 and its last at 11, which leaves 10
// characters. Text made of blanks alone becomes empty.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Lowercases ASCII letters and digits and turns each run of anything else into one dash, with none
// at either end: "A: B!" becomes "a-b". Bytes from 0x80 up count as separators, so the result is
// plain ASCII. A title that leaves nothing over gets "game", so a slug is never empty.
std::string slugify(const std::string& title) {
    std::string slug;
    for (char raw : title) {
        const auto c = static_cast<unsigned char>(raw);
        if (c < 0x80 && std::isalnum(c) != 0) {
            slug.push_back(static_cast<char>(std::tolower(c)));
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');
        }
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    return slug.empty() ? "game" : slug;
}

std::string platform_label(const std::string& platform) {
    if (platform.empty()) return platform;
    std::string label = platform;
    // Only the first letter changes: "ryujinx" becomes "Ryujinx". The empty text was returned
    // above, so label[0] exists.
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats in UTC, as the trailing Z says: 0 gives "1970-01-01T00:00:00Z". gmtime_r writes to a
// buffer of its own, where gmtime would share one between threads.
std::string iso_time(std::int64_t unix_seconds) {
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values
// other than EOF, which a plain char can hold.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kStoragePrefix = "/storage/blobs/";
constexpr std::string_view kMainBranch = "main";

}  // namespace

SyncService::SyncService(std::string fallback_base_url)
    : fallback_base_url_(std::move(fallback_base_url)) {}

// Requests run one at a time under the lock, so the endpoints and their helpers may use the maps
// freely but must not call the public methods, which lock again. An exception, such as a failed
// at(), becomes a 500 answer instead of escaping into the HTTP layer.
ServiceAnswer SyncService::handle(const ServiceRequest& request) {
    std::lock_guard lock(mutex_);
    try {
        return route(request);
    } catch (const std::exception& error) {
        return error_answer(500, std::string("server fault: ") + error.what());
    }
}

ServiceAnswer SyncService::route(const ServiceRequest& request) {
    // Comes before the token check because storage requests prove themselves by the signature in
    // their URL.
    if (request.path.starts_with(kStoragePrefix)) return storage(request);

    const std::vector<std::string> parts = split_path(request.path);
    // At least three parts are required, so `rest` below has one element or more.
    if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") {
        return error_answer(404, "not found");
    }
    const std::vector<std::string> rest(parts.begin() + 2, parts.end());
    const std::string& method = request.method;

    // Must stay ahead of the token check: a device claims its code in order to get its first
    // token.
    if (rest == std::vector<std::string>{"device-pairings", "claim"} && method == "POST") {
        return claim_pairing(request);
    }

    // From here on a request without a valid token gets 401, even when its path does not exist.
    // The pointer leads into devices_, which none of the endpoints below change.
    const Device* device = authorised_device(request);
    if (device == nullptr) return error_answer(401, "unauthorized");

    if (rest == std::vector<std::string>{"games", "match"} && method == "POST") {
        return match_game(request);
    }
    if (rest == std::vector<std::string>{"games"} && method == "POST") {
        return create_game(request);
    }
    if (rest == std::vector<std::string>{"conflicts", "pending"} && method == "GET") {
        return pending_conflicts();
    }
    if (rest.size() == 3 && rest[0] == "games" && rest[2] == "slots") {
        const auto game_id = parse_id(rest[1]);
        // An id that is not a plain number cannot name anything, so it gets the same 404 as an
        // unknown one.
        if (!game_id) return error_answer(404, "game not found");
        if (method == "GET") return list_slots(*game_id);
        if (method == "POST") return create_slot(*game_id, request);
    }
    if (rest.size() == 4 && rest[0] == "slots" && rest[2] == "versions" && method == "POST") {
        const auto slot_id = parse_id(rest[1]);
        if (!slot_id) return error_answer(404, "slot not found");
        if (rest[3] == "prepare") return prepare_commit(*slot_id, request);
        if (rest[3] == "commit") return commit_version(*slot_id, *device, request);
    }
    if (rest.size() == 4 && rest[0] == "slots" && rest[2] == "conflicts" && rest[3] == "resolve" &&
        method == "POST") {
        const auto slot_id = parse_id(rest[1]);
        if (!slot_id) return error_answer(404, "slot not found");
        return resolve_conflict(*slot_id, request);
    }
    if (rest.size() == 3 && rest[0] == "versions" && rest[2] == "blob" && method == "GET") {
        const auto version_id = parse_id(rest[1]);
        if (!version_id) return error_answer(404, "version not found");
        return version_blob(*version_id, request);
    }
    // A known path with an unsupported method ends up here as well, so it is answered with 404 and
    // not 405.
    return error_answer(404, "not found");
}

const SyncService::Device* SyncService::authorised_device(const ServiceRequest& request) const {
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme matches in any case, so "bearer" works too, while the token after it must match
    // exactly. A header with nothing after the scheme is refused.
    if (!starts_with_ignoring_case(request.authorization, kScheme)) return nullptr;
    const std::string token = request.authorization.substr(kScheme.size());
    if (token.empty()) return nullptr;
    for (const auto& [id, device] : devices_) {
        if (!device.revoked && device.paired.token == token) return &device;
    }
    return nullptr;
}

ServiceAnswer SyncService::claim_pairing(const ServiceRequest& request) {
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto code = required_string(*body, "code");
    const auto label = required_string(*body, "label");
    const auto platform = required_string(*body, "platform");
    // All fields are checked before the code is touched, so a faulty request does not use up the
    // code.
    for (const auto* field : {&code, &label, &platform}) {
        if (!*field) return error_answer(400, field->error());
    }
    // Looking the code up and spending it are one step: erase() reports 0 for a code that is
    // unknown or already claimed.
    if (pairing_codes_.erase(*code) == 0) {
        return error_answer(404, "unknown or already claimed pairing code");
    }
    Device device;
    device.paired = {next_.device++, *label, *platform, random_hex(32)};
    devices_[device.paired.id] = device;

    OrderedJson answer;
    answer["device_id"] = device.paired.id;
    answer["label"] = device.paired.label;
    answer["token"] = device.paired.token;
    answer["user"] = {{"name", account_name_}, {"email", account_email_}};
    return json_answer(201, answer);
}

ServiceAnswer SyncService::match_game(const ServiceRequest& request) {
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto filename = required_string(*body, "filename");
    const auto platform = required_string(*body, "platform");
    if (!filename) return error_answer(400, filename.error());
    if (!platform) return error_answer(400, platform.error());

    OrderedJson answer;
    // The platform is part of the key, so the same filename may belong to different games on
    // different platforms. A miss is a normal answer with status 200 and a null game.
    auto hit = game_by_filename_.find({*platform, *filename});
    if (hit == game_by_filename_.end()) {
        answer["source"] = "none";
        answer["game"] = nullptr;
        return json_answer(200, answer);
    }
    const Game& game = games_.at(hit->second);
    answer["source"] = "filename";
    answer["game"] = {{"id", game.id},
                      {"slug", game.slug},
                      {"title", game.title},
                      {"platform_label", platform_label(game.platform)},
                      {"cover_url", game.cover_url ? OrderedJson(*game.cover_url) : nullptr}};
    return json_answer(200, answer);
}

ServiceAnswer SyncService::create_game(const ServiceRequest& request) {
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto platform = required_string(*body, "platform");
    const auto title = required_string(*body, "title");
    const auto cover = optional_boolean(*body, "try_igdb_cover");
    if (!platform) return error_answer(400, platform.error());
    if (!title) return error_answer(400, title.error());
    if (!cover) return error_answer(400, cover.error());
    const std::string clean_title = trim(*title);
    if (platform->empty() || clean_title.empty()) {
        return error_answer(400, "platform and title must not be empty");
    }

    // The slug, not the title, decides whether a game exists: on one platform "Star Trail" and
    // "star trail!" both give "star-trail". The second request then gets the first game with its
    // stored title and status 200; a new game gets 201.
    const std::string slug = slugify(clean_title);
    int status = 200;
    auto existing = std::find_if(games_.begin(), games_.end(), [&](const auto& entry) {
        return entry.second.platform == *platform && entry.second.slug == slug;
    });
    if (existing == games_.end()) {
        Game game{next_.game++, slug, clean_title, *platform, std::nullopt};
        existing = games_.emplace(game.id, game).first;
        status = 201;
    }
    const Game& game = existing->second;
    OrderedJson answer;
    answer["id"] = game.id;
    answer["slug"] = game.slug;
    answer["title"] = game.title;
    answer["platform_label"] = platform_label(game.platform);
    answer["cover_url"] = game.cover_url ? OrderedJson(*game.cover_url) : nullptr;
    return json_answer(status, answer);
}

// Returns finished JSON text, which create_slot() sends as its body and list_slots() parses again
// to place it in the array. The three head fields are null until the slot has a version; the
// filename also stays null when the head was committed without one.
std::string SyncService::slot_ref_json(const Slot& slot) const {
    OrderedJson ref;
    ref["id"] = slot.id;
    ref["name"] = slot.name;
    ref["head_version_id"] = nullptr;
    ref["head_content_sha256"] = nullptr;
    ref["head_source_filename"] = nullptr;
    if (slot.head_version_id) {
        const Version& head = versions_.at(*slot.head_version_id);
        ref["head_version_id"] = head.id;
        ref["head_content_sha256"] = head.content_sha256;
        if (head.source_filename) ref["head_source_filename"] = *head.source_filename;
    }
    return dump(ref);
}

ServiceAnswer SyncService::list_slots(std::int64_t game_id) {
    auto game = games_.find(game_id);
    if (game == games_.end()) return error_answer(404, "game not found");
    OrderedJson answer;
    answer["game"] = {{"id", game->second.id},
                      {"title", game->second.title},
                      {"platform_label", platform_label(game->second.platform)}};
    answer["slots"] = OrderedJson::array();
    for (const auto& [id, slot] : slots_) {
        if (slot.game_id == game_id)
            answer["slots"].push_back(OrderedJson::parse(slot_ref_json(slot)));
    }
    return json_answer(200, answer);
}

ServiceAnswer SyncService::create_slot(std::int64_t game_id, const ServiceRequest& request) {
    if (!games_.contains(game_id)) return error_answer(404, "game not found");
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto name = required_string(*body, "name");
    if (!name) return error_answer(400, name.error());
    const std::string clean_name = trim(*name);
    if (clean_name.empty()) return error_answer(400, "name must not be empty");
    // Names are compared after trimming and within one game only, so "Main" and " Main " clash
    // while another game may have its own "Main".
    for (const auto& [id, slot] : slots_) {
        if (slot.game_id == game_id && slot.name == clean_name) {
            return error_answer(409, "the game already has a slot of that name");
        }
    }
    Slot slot{next_.slot++, game_id, clean_name, std::nullopt, {}};
    slots_[slot.id] = slot;
    return {201, slot_ref_json(slot)};
}

// Hands the expiry back through `expires` so that the caller can report the same moment the
// signature covers. Host and scheme are not signed.
std::string SyncService::storage_url(const ServiceRequest& request, std::string_view method,
                                     const std::string& content_sha256,
                                     std::int64_t& expires) const {
    expires = unix_now() + url_lifetime_.count();
    const std::string path = std::string(kStoragePrefix) + content_sha256;
    // Using the Host header gives the client a URL at the address by which it reached the server;
    // the fallback serves requests without that header.
    const std::string base = request.host.empty() ? fallback_base_url_ : "http://" + request.host;
    return base + path + "?expires=" + std::to_string(expires) +
           "&signature=" + signer_.sign(method, path, expires);
}

// Changes no state: it only says whether the archive still has to be sent. The declared size is
// merely checked for its sign here; commit_version() compares it with the stored bytes.
ServiceAnswer SyncService::prepare_commit(std::int64_t slot_id, const ServiceRequest& request) {
    if (!slots_.contains(slot_id)) return error_answer(404, "slot not found");
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto parent = optional_integer(*body, "parent_version_id");
    const auto sha = required_string(*body, "content_sha256");
    const auto size = required_integer(*body, "size_bytes");
    if (!parent) return error_answer(400, parent.error());
    if (!sha) return error_answer(400, sha.error());
    if (!size) return error_answer(400, size.error());
    if (!is_content_hash(*sha)) return error_answer(400, "content_sha256 must be 64 hex digits");
    if (*size < 0) return error_answer(400, "size_bytes must not be negative");

    OrderedJson answer;
    const std::string object_key = "blobs/" + *sha;
    auto stored = blobs_by_sha_.find(*sha);
    // Archives are shared by all slots and games, so bytes uploaded for one slot need no second
    // upload for another.
    if (stored != blobs_by_sha_.end()) {
        answer["status"] = "exists";
        answer["blob_id"] = stored->second.id;
        answer["object_key"] = object_key;
        answer["upload_url"] = nullptr;
        answer["upload_expires_at"] = nullptr;
        return json_answer(200, answer);
    }
    std::int64_t expires = 0;
    // Signed for PUT, so the URL cannot be used to read the archive.
    const std::string url = storage_url(request, "PUT", *sha, expires);
    answer["status"] = "upload";
    answer["blob_id"] = nullptr;
    answer["object_key"] = object_key;
    answer["upload_url"] = url;
    answer["upload_expires_at"] = iso_time(expires);
    return json_answer(200, answer);
}

// The caller must have checked that the hash belongs to the bytes. If the hash is known already,
// the stored copy and its id are kept and the new bytes are dropped. The bytes are const and
// shared, so an answer can hold on to them without a copy.
std::int64_t SyncService::store_blob(const std::string& content_sha256, std::string bytes) {
    auto [entry, added] = blobs_by_sha_.try_emplace(content_sha256);
    if (added) {
        entry->second = {next_.blob++, std::make_shared<const std::string>(std::move(bytes))};
    }
    return entry->second.id;
}

// The first game to claim a filename on a platform keeps it, since try_emplace leaves an existing
// entry alone.
void SyncService::remember_filename(const Game& game, const std::string& filename) {
    game_by_filename_.try_emplace({game.platform, filename}, game.id);
}

// Expects mutex_ to be held and the archive to be stored already; at() throws otherwise. Files the
// new version either on the main branch or on a conflict branch, reports which through `conflict`
// and returns the new id.
std::int64_t SyncService::add_version_locked(Slot& slot, const std::string& content_sha256,
                                             std::optional<std::int64_t> device_id,
                                             std::optional<std::string> source_filename,
                                             std::optional<std::int64_t> last_known_head,
                                             const std::optional<std::string>& wanted_branch,
                                             bool& conflict) {
    Version version;
    version.id = next_.version++;
    version.slot_id = slot.id;
    version.blob_id = blobs_by_sha_.at(content_sha256).id;
    version.content_sha256 = content_sha256;
    version.created_at = iso_time(unix_now());
    version.device_id = device_id;
    version.source_filename = std::move(source_filename);

    // A slot without a head accepts anything. Otherwise the caller must name the current head, and
    // naming none counts as a conflict. Say the head is 1 and two devices commit from 1: the first
    // makes 2 the head, and the second arrives with 1 against 2 and conflicts.
    conflict = slot.head_version_id.has_value() && last_known_head != slot.head_version_id;
    if (!conflict) {
        version.parent_version_id = slot.head_version_id;
        version.branch_name = std::string(kMainBranch);
        slot.head_version_id = version.id;
    } else {
        // A device that keeps working on its conflicting copy extends the same branch.
        auto branch =
            std::find_if(slot.branches.begin(), slot.branches.end(), [&](const Branch& b) {
                // Only the newest version of a pending branch counts. If 3 is the tip, a commit
                // that last saw 3 joins that branch; one that last saw an older version of it
                // opens another.
                return b.pending && last_known_head && b.versions.back() == *last_known_head;
            });
        if (branch == slot.branches.end()) {
            // The requested name matters only for a new branch. The default contains the version
            // id, so version 3 gives "conflict-3".
            std::string name = wanted_branch.value_or("conflict-" + std::to_string(version.id));
            const bool taken =
                name == kMainBranch || std::any_of(slot.branches.begin(), slot.branches.end(),
                                                   [&](const Branch& b) { return b.name == name; });
            // "main" is reserved, and names of settled branches are still taken. A clash does not
            // refuse the commit; the default name is used instead.
            if (taken) name = "conflict-" + std::to_string(version.id);
            slot.branches.push_back({name, {}, true});
            branch = std::prev(slot.branches.end());
            // The new branch starts from the version the device last saw, or from the head when it
            // named none.
            version.parent_version_id = last_known_head ? last_known_head : slot.head_version_id;
        } else {
            version.parent_version_id = branch->versions.back();
        }
        // Follows directly on the creation of a branch, so no branch is ever left without
        // versions, and back() may be called on each of them.
        branch->versions.push_back(version.id);
        version.branch_name = branch->name;
    }
    versions_[version.id] = version;
    return version.id;
}

// All checks come before the first change, so a refused commit leaves the slot as it was. A
// conflict is no refusal: it also answers 201, with `conflict` set to true.
ServiceAnswer SyncService::commit_version(std::int64_t slot_id, const Device& device,
                                          const ServiceRequest& request) {
    auto slot_entry = slots_.find(slot_id);
    if (slot_entry == slots_.end()) return error_answer(404, "slot not found");
    Slot& slot = slot_entry->second;
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto parent = optional_integer(*body, "parent_version_id");
    const auto sha = required_string(*body, "content_sha256");
    const auto size = required_integer(*body, "size_bytes");
    const auto device_id = optional_integer(*body, "device_id");
    const auto branch_name = optional_string(*body, "branch_name");
    const auto last_known = optional_integer(*body, "last_known_head_version_id");
    const auto source_filename = optional_string(*body, "source_filename");
    for (const auto* field : {&parent, &device_id, &last_known}) {
        if (!*field) return error_answer(400, field->error());
    }
    if (!sha) return error_answer(400, sha.error());
    if (!size) return error_answer(400, size.error());
    if (!branch_name) return error_answer(400, branch_name.error());
    if (!source_filename) return error_answer(400, source_filename.error());

    if (!is_content_hash(*sha)) return error_answer(400, "content_sha256 must be 64 hex digits");
    // The version is credited to the device that owns the token. The body may repeat that device's
    // id but cannot name another.
    if (*device_id && **device_id != device.paired.id) {
        return error_answer(403, "device_id is not the device of this token");
    }
    // The parent named by the client is only checked for belonging to this slot. The one that is
    // recorded comes from the head or the branch in add_version_locked().
    if (*parent) {
        auto parent_version = versions_.find(**parent);
        if (parent_version == versions_.end() || parent_version->second.slot_id != slot_id) {
            return error_answer(400, "parent_version_id is not a version of this slot");
        }
    }
    auto blob = blobs_by_sha_.find(*sha);
    // The upload must have come first, either for this commit or earlier for the same bytes.
    if (blob == blobs_by_sha_.end()) return error_answer(409, "the archive was not uploaded");
    if (static_cast<std::int64_t>(blob->second.bytes->size()) != *size) {
        return error_answer(400, "size_bytes does not match the stored archive");
    }

    bool conflict = false;
    const std::int64_t id = add_version_locked(slot, *sha, device.paired.id, *source_filename,
                                               *last_known, *branch_name, conflict);
    // Later match requests can then find the game by this filename. Conflicting commits count as
    // well.
    if (*source_filename) remember_filename(games_.at(slot.game_id), **source_filename);

    const Version& version = versions_.at(id);
    OrderedJson answer;
    answer["id"] = version.id;
    answer["slot_id"] = slot.id;
    answer["parent_version_id"] =
        version.parent_version_id ? OrderedJson(*version.parent_version_id) : nullptr;
    answer["blob_id"] = version.blob_id;
    answer["branch_name"] = version.branch_name;
    answer["created_at"] = version.created_at;
    answer["conflict"] = conflict;
    // Read after the version was added: without a conflict this is the new version itself, with
    // one it is the head the client did not know.
    answer["server_head_version_id"] =
        slot.head_version_id ? OrderedJson(*slot.head_version_id) : nullptr;
    return json_answer(201, answer);
}

ServiceAnswer SyncService::version_blob(std::int64_t version_id, const ServiceRequest& request) {
    auto version = versions_.find(version_id);
    if (version == versions_.end()) return error_answer(404, "version not found");
    const std::string& sha = version->second.content_sha256;
    std::int64_t expires = 0;
    OrderedJson answer;
    answer["version_id"] = version_id;
    answer["content_sha256"] = sha;
    answer["size_bytes"] = blobs_by_sha_.at(sha).bytes->size();
    // Signed for GET and for this archive alone. The call also fills in `expires`, so it must come
    // before the expiry is written to the answer.
    answer["download_url"] = storage_url(request, "GET", sha, expires);
    answer["expires_at"] = iso_time(expires);
    return json_answer(200, answer);
}

// Lists one entry for each pending branch, so a slot with two of them appears twice and counts
// twice in the total.
ServiceAnswer SyncService::pending_conflicts() {
    auto snapshot = [&](std::int64_t version_id) {
        const Version& version = versions_.at(version_id);
        OrderedJson out;
        out["id"] = version.id;
        out["created_at"] = version.created_at;
        out["size_bytes"] = blobs_by_sha_.at(version.content_sha256).bytes->size();
        out["content_sha256_prefix"] = version.content_sha256.substr(0, 12);
        out["device"] = nullptr;
        // Versions seeded through add_version() have no device and show null here. Revoked devices
        // stay in devices_, so their label and platform still appear.
        if (version.device_id && devices_.contains(*version.device_id)) {
            const PairedDevice& device = devices_.at(*version.device_id).paired;
            out["device"] = {{"label", device.label}, {"platform", device.platform}};
        }
        return out;
    };

    OrderedJson conflicts = OrderedJson::array();
    for (const auto& [slot_id, slot] : slots_) {
        const Game& game = games_.at(slot.game_id);
        for (const Branch& branch : slot.branches) {
            if (!branch.pending) continue;
            OrderedJson entry;
            entry["slot"] = {
                {"id", slot.id},
                {"name", slot.name},
                {"game_title", game.title},
                {"game_platform", game.platform},
                {"cover_url", game.cover_url ? OrderedJson(*game.cover_url) : nullptr}};
            entry["branch_name"] = branch.name;
            entry["version_count"] = branch.versions.size();
            // The newest version stands for the whole branch, next to the head it competes with.
            entry["tip"] = snapshot(branch.versions.back());
            entry["head"] = slot.head_version_id ? snapshot(*slot.head_version_id) : nullptr;
            conflicts.push_back(entry);
        }
    }
    OrderedJson answer;
    answer["total"] = conflicts.size();
    answer["conflicts"] = conflicts;
    return json_answer(200, answer);
}

// The winner may be any version of the slot: usually the branch's tip, or the current head to
// leave things as they are. The other versions are kept in either case. Nothing is changed until
// every check has passed.
ServiceAnswer SyncService::resolve_conflict(std::int64_t slot_id, const ServiceRequest& request) {
    auto slot_entry = slots_.find(slot_id);
    if (slot_entry == slots_.end()) return error_answer(404, "slot not found");
    Slot& slot = slot_entry->second;
    const auto body = parse_object(request.body);
    if (!body) return error_answer(400, "body must be a JSON object");
    const auto winner = required_integer(*body, "winner_version_id");
    const auto losing = required_string(*body, "losing_branch_name");
    const auto rename = required_string(*body, "rename_losing_branch_to");
    if (!winner) return error_answer(400, winner.error());
    if (!losing) return error_answer(400, losing.error());
    if (!rename) return error_answer(400, rename.error());

    // Settled branches do not match, so resolving the same conflict twice gives 404 the second
    // time.
    auto branch = std::find_if(slot.branches.begin(), slot.branches.end(),
                               [&](const Branch& b) { return b.pending && b.name == *losing; });
    if (branch == slot.branches.end()) {
        return error_answer(404, "no pending conflict on that branch");
    }
    auto version = versions_.find(*winner);
    if (version == versions_.end() || version->second.slot_id != slot_id) {
        return error_answer(400, "winner_version_id is not a version of this slot");
    }
    if (trim(*rename).empty()) return error_answer(400, "rename_losing_branch_to is empty");
    // Keeping the old name is allowed; without the first comparison the branch would clash with
    // itself.
    const bool taken =
        *rename != *losing &&
        (*rename == kMainBranch || std::any_of(slot.branches.begin(), slot.branches.end(),
                                               [&](const Branch& b) { return b.name == *rename; }));
    if (taken) return error_answer(409, "a branch of that name exists");

    slot.head_version_id = *winner;
    // Once settled, the branch leaves the pending list and takes no further commits.
    branch->pending = false;
    branch->name = *rename;
    // Each version carries its own copy of the branch name, so all of them must follow the rename,
    // the winner included if it came from this branch.
    for (std::int64_t id : branch->versions)
        versions_.at(id).branch_name = *rename;

    OrderedJson answer;
    answer["slot_id"] = slot.id;
    answer["head_version_id"] = *slot.head_version_id;
    return json_answer(200, answer);
}

// The path after the prefix is the hash, which serves as the key of the archive. Refusals are
// plain text here, unlike the JSON errors of the API.
ServiceAnswer SyncService::storage(const ServiceRequest& request) {
    const std::string sha = request.path.substr(kStoragePrefix.size());
    auto expires_text = request.query.find("expires");
    auto signature = request.query.find("signature");
    if (expires_text == request.query.end() || signature == request.query.end()) {
        return text_answer(403, "missing signature");
    }
    const auto expires = parse_id(expires_text->second);
    // The signature covers the method of this request, so an upload URL fails for GET. It is
    // checked before the expiry, because only then is the expiry known to be the one that was
    // signed.
    if (!expires || !signer_.verify(request.method, request.path, *expires, signature->second)) {
        return text_answer(403, "signature mismatch");
    }
    // The last second is excluded: a URL issued with a lifetime of zero has expired at once.
    if (unix_now() >= *expires) return text_answer(403, "expired");

    if (request.method == "PUT") {
        // Keeps the rule that bytes stored under a hash really have that hash. Commits and
        // downloads rely on it and do not hash again.
        if (sha256_hex(request.body) != sha) {
            return text_answer(400, "the body does not match its content hash");
        }
        store_blob(sha, request.body);
        return text_answer(200, "");
    }
    if (request.method == "GET") {
        auto blob = blobs_by_sha_.find(sha);
        if (blob == blobs_by_sha_.end()) return text_answer(404, "no such object");
        ServiceAnswer answer(200, {}, "application/octet-stream");
        // Shares the stored bytes instead of copying them. The pointer keeps them alive after the
        // lock is released, while the answer is still being sent.
        answer.stored_body = blob->second.bytes;
        return answer;
    }
    return text_answer(405, "method not allowed");
}

// Like the other setters, this locks because requests may be running on the server's threads. The
// new value applies to requests handled afterwards.
void SyncService::set_fallback_base_url(std::string url) {
    std::lock_guard lock(mutex_);
    fallback_base_url_ = std::move(url);
}

void SyncService::set_account(std::string name, std::string email) {
    std::lock_guard lock(mutex_);
    account_name_ = std::move(name);
    account_email_ = std::move(email);
}

void SyncService::set_url_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    // URLs already issued keep their expiry, which is part of their signature.
    url_lifetime_ = lifetime;
}

std::string SyncService::add_pairing_code(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    if (code) {
        // Adding a code that is still unclaimed changes nothing, so it can be claimed once and not
        // twice.
        pairing_codes_.insert(*code);
        return *code;
    }
    // A fresh code equal to one still unclaimed would pair one device, not two.
    std::string value = random_digits(6);
    while (!pairing_codes_.insert(value).second)
        value = random_digits(6);
    return value;
}

// Pairs a device without a code and returns a copy with its token, which is ready for use in a
// Bearer header.
PairedDevice SyncService::add_device(std::string label, std::string platform) {
    std::lock_guard lock(mutex_);
    Device device;
    device.paired = {next_.device++, std::move(label), std::move(platform), random_hex(32)};
    devices_[device.paired.id] = device;
    return device.paired;
}

void SyncService::revoke_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        // The device is marked and not erased, so versions that refer to it can still show its
        // label.
        if (device.paired.token == token) device.revoked = true;
    }
}

void SyncService::revoke_all_tokens() {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_)
        device.revoked = true;
}

std::int64_t SyncService::add_game(std::string title, std::string platform,
                                   const std::vector<std::string>& filenames) {
    std::lock_guard lock(mutex_);
    // The order matters: members in braces are evaluated from left to right, so the slug is made
    // before the title is moved away.
    Game game{next_.game++, slugify(title), std::move(title), std::move(platform), std::nullopt};
    games_[game.id] = game;
    for (const std::string& filename : filenames)
        remember_filename(game, filename);
    return game.id;
}

// Stores the name as given. The game must exist already, because other methods look it up with
// at().
std::int64_t SyncService::add_slot(std::int64_t game_id, std::string name) {
    std::lock_guard lock(mutex_);
    Slot slot{next_.slot++, game_id, std::move(name), std::nullopt, {}};
    slots_[slot.id] = slot;
    return slot.id;
}

// Seeds a version as if it had been uploaded and committed, but without a device. The slot must
// exist; at() throws otherwise.
std::int64_t SyncService::add_version(std::int64_t slot_id, std::string bytes,
                                      std::string source_filename) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_.at(slot_id);
    const std::string sha = sha256_hex(bytes);
    // Must come before add_version_locked(), which looks the archive up by its hash.
    store_blob(sha, std::move(bytes));
    remember_filename(games_.at(slot.game_id), source_filename);
    bool conflict = false;
    // Passing the slot's own head as the last known one rules out a conflict, so a seeded version
    // becomes the new head on the main branch.
    return add_version_locked(slot, sha, std::nullopt, std::move(source_filename),
                              slot.head_version_id, std::nullopt, conflict);
}

// Returns a copy, so a test can inspect it without holding the lock. Settled branches are left
// out.
std::optional<SlotState> SyncService::slot(std::int64_t slot_id) const {
    std::lock_guard lock(mutex_);
    auto entry = slots_.find(slot_id);
    if (entry == slots_.end()) return std::nullopt;
    SlotState state{entry->second.id,
                    entry->second.game_id,
                    entry->second.name,
                    entry->second.head_version_id,
                    {}};
    for (const Branch& branch : entry->second.branches) {
        if (branch.pending) state.pending_branches.push_back(branch.name);
    }
    return state;
}

std::optional<VersionState> SyncService::version(std::int64_t version_id) const {
    std::lock_guard lock(mutex_);
    auto entry = versions_.find(version_id);
    if (entry == versions_.end()) return std::nullopt;
    const Version& v = entry->second;
    // The archive's bytes are copied too. The lookup finds them because a version is recorded only
    // for a stored archive and archives are not removed.
    return VersionState{v.id,          v.slot_id,        v.parent_version_id,
                        v.branch_name, v.content_sha256, *blobs_by_sha_.at(v.content_sha256).bytes,
                        v.device_id,   v.source_filename};
}

std::vector<SlotState> SyncService::slots_of_game(std::int64_t game_id) const {
    std::vector<std::int64_t> ids;
    {
        // Only the ids are gathered under this lock. It is released before slot() is called below,
        // since that locks the same mutex itself. Slots are not removed, so each id still finds
        // its slot.
        std::lock_guard lock(mutex_);
        for (const auto& [id, slot] : slots_) {
            if (slot.game_id == game_id) ids.push_back(id);
        }
    }
    std::vector<SlotState> out;
    for (std::int64_t id : ids)
        out.push_back(*slot(id));
    return out;
}

std::vector<std::int64_t> SyncService::game_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> ids;
    for (const auto& [id, game] : games_)
        ids.push_back(id);
    return ids;
}

// Counts distinct contents, not uploads: the same bytes stored for two slots count once.
std::size_t SyncService::stored_blob_count() const {
    std::lock_guard lock(mutex_);
    return blobs_by_sha_.size();
}

}  // namespace vorn::fake_server
