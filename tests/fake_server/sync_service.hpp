#pragma once

// The in-memory save-sync service behind the reference server: devices, games, slots,
// versions on branches, stored archives and signed storage URLs. It knows nothing of sockets:
// the HTTP layer hands it one request at a time and writes back what it answers.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_server/storage_crypto.hpp"

namespace vorn::fake_server {

struct ServiceRequest {
    std::string method;
    std::string path;  // decoded, without the query
    std::map<std::string, std::string> query;
    std::string authorization;  // the header's value, empty when absent
    std::string host;           // the Host header, empty when absent
    std::string body;
};

struct ServiceAnswer {
    ServiceAnswer() = default;
    ServiceAnswer(int status_code, std::string text, std::string type = "application/json")
        : status(status_code), body(std::move(text)), content_type(std::move(type)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // A stored archive, answered in place of `body` without copying it: a copy of a gigabyte
    // would take the server longer than the client takes to read it.
    std::shared_ptr<const std::string> stored_body;
};

struct PairedDevice {
    std::int64_t id = 0;
    std::string label;
    std::string platform;
    std::string token;
};

struct SlotState {
    std::int64_t id = 0;
    std::int64_t game_id = 0;
    std::string name;
    std::optional<std::int64_t> head_version_id;
    // Names of the branches still waiting for a resolution.
    std::vector<std::string> pending_branches;
};

struct VersionState {
    std::int64_t id = 0;
    std::int64_t slot_id = 0;
    std::optional<std::int64_t> parent_version_id;
    std::string branch_name;
    std::string content_sha256;
    std::string bytes;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> source_filename;
};

class SyncService {
public:
    explicit SyncService(std::string fallback_base_url);

    ServiceAnswer handle(const ServiceRequest& request);

    void set_fallback_base_url(std::string url);
    void set_account(std::string name, std::string email);
    // How long handed-out storage URLs stay valid; zero or less makes them expire at once.
    void set_url_lifetime(std::chrono::seconds lifetime);

    std::string add_pairing_code(std::optional<std::string> code);
    PairedDevice add_device(std::string label, std::string platform);
    void revoke_token(const std::string& token);
    void revoke_all_tokens();
    std::int64_t add_game(std::string title, std::string platform,
                          const std::vector<std::string>& filenames);
    std::int64_t add_slot(std::int64_t game_id, std::string name);
    // A version that becomes the slot's head, as if a device without id had committed it.
    std::int64_t add_version(std::int64_t slot_id, std::string bytes, std::string source_filename);

    std::optional<SlotState> slot(std::int64_t slot_id) const;
    std::optional<VersionState> version(std::int64_t version_id) const;
    std::vector<SlotState> slots_of_game(std::int64_t game_id) const;
    std::vector<std::int64_t> game_ids() const;
    std::size_t stored_blob_count() const;

private:
    struct Game {
        std::int64_t id = 0;
        std::string slug;
        std::string title;
        std::string platform;
        std::optional<std::string> cover_url;
    };
    struct Branch {
        std::string name;
        std::vector<std::int64_t> versions;  // oldest first
        bool pending = false;
    };
    struct Slot {
        std::int64_t id = 0;
        std::int64_t game_id = 0;
        std::string name;
        std::optional<std::int64_t> head_version_id;
        std::vector<Branch> branches;  // conflict branches, in order of creation
    };
    struct Version {
        std::int64_t id = 0;
        std::int64_t slot_id = 0;
        std::optional<std::int64_t> parent_version_id;
        std::int64_t blob_id = 0;
        std::string content_sha256;
        std::string branch_name;
        std::string created_at;
        std::optional<std::int64_t> device_id;
        std::optional<std::string> source_filename;
    };
    struct Blob {
        std::int64_t id = 0;
        std::shared_ptr<const std::string> bytes;
    };
    struct Device {
        PairedDevice paired;
        bool revoked = false;
    };

    // Each kind of id starts in its own range, so a client that mixes them up is caught.
    struct IdCounters {
        std::int64_t device = 5001;
        std::int64_t game = 1001;
        std::int64_t slot = 2001;
        std::int64_t version = 3001;
        std::int64_t blob = 4001;
    };

    ServiceAnswer route(const ServiceRequest& request);
    ServiceAnswer claim_pairing(const ServiceRequest& request);
    ServiceAnswer match_game(const ServiceRequest& request);
    ServiceAnswer create_game(const ServiceRequest& request);
    ServiceAnswer list_slots(std::int64_t game_id);
    ServiceAnswer create_slot(std::int64_t game_id, const ServiceRequest& request);
    ServiceAnswer prepare_commit(std::int64_t slot_id, const ServiceRequest& request);
    ServiceAnswer commit_version(std::int64_t slot_id, const Device& device,
                                 const ServiceRequest& request);
    ServiceAnswer version_blob(std::int64_t version_id, const ServiceRequest& request);
    ServiceAnswer pending_conflicts();
    ServiceAnswer resolve_conflict(std::int64_t slot_id, const ServiceRequest& request);
    ServiceAnswer storage(const ServiceRequest& request);

    const Device* authorised_device(const ServiceRequest& request) const;
    std::string storage_url(const ServiceRequest& request, std::string_view method,
                            const std::string& content_sha256, std::int64_t& expires) const;
    std::int64_t store_blob(const std::string& content_sha256, std::string bytes);
    std::int64_t add_version_locked(Slot& slot, const std::string& content_sha256,
                                    std::optional<std::int64_t> device_id,
                                    std::optional<std::string> source_filename,
                                    std::optional<std::int64_t> last_known_head,
                                    const std::optional<std::string>& wanted_branch,
                                    bool& conflict);
    void remember_filename(const Game& game, const std::string& filename);
    std::string slot_ref_json(const Slot& slot) const;

    mutable std::mutex mutex_;
    UrlSigner signer_;
    std::string fallback_base_url_;
    std::string account_name_ = "Local Player";
    std::string account_email_ = "player@example.test";
    std::chrono::seconds url_lifetime_{900};
    IdCounters next_;
    std::set<std::string> pairing_codes_;
    std::map<std::int64_t, Device> devices_;
    std::map<std::int64_t, Game> games_;
    std::map<std::pair<std::string, std::string>, std::int64_t> game_by_filename_;
    std::map<std::int64_t, Slot> slots_;
    std::map<std::int64_t, Version> versions_;
    std::map<std::string, Blob> blobs_by_sha_;
};

}  // namespace vorn::fake_server
