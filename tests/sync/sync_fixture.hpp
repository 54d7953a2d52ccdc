/*
 * Gives a test a store, an API client and a fake server, lets it fill one title's save directory,
 * and runs that title through the sync engine. The effects can be read from three sides: the
 * outcome, the stored record, and the server's requests and slots. SetUp builds the parts in order
 * of need, as the client takes the server's URL and the device's token. Helpers that use the store
 * or the client need SetUp to have passed, because both optionals are empty until then.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "archive/archive_fixtures.hpp"
#include "archive/content_hash.hpp"
#include "archive/pull_recovery.hpp"
#include "archive/save_pack.hpp"
#include "archive/save_unpack.hpp"
#include "fake_server/fake_server.hpp"
#include "store/local_store.hpp"
#include "sync/sync_engine.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::testing {

// One PC's side of a sync against the reference server: a store in a temp directory, a
// tracked Ryujinx folder, one title whose save directory the test fills, and a paired device.
class SyncFixture : public ::testing::Test {
protected:
    // A failed ASSERT_TRUE leaves SetUp at once, and GoogleTest then skips the test body, so no
    // helper dereferences an empty optional.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto opened = LocalStore::open(dir.path() / "vorn.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        auto added = store->add_folder((dir.path() / "saves").string(), "Saves", "ryujinx", 0);
        ASSERT_TRUE(added);
        folder = *added;
        device = server.service().add_device("pc-a", "desktop (linux)");
        api.emplace(server.base_url(), device.token);
        title = RyujinxTitle{"0100000000001000", "Star Trail",
                             dir.path() / "saves" / "0100000000001000" / "0", 0};
    }

    // The context is new for each call but refers to the same store, client and data directory, so
    // a second sync works on what the first left there.
    Result<SyncOutcome> sync() {
        SyncContext context{device.id, *api, *store, dir.path() / "data"};
        return sync_one_title(context, folder, title);
    }
    Result<SyncOutcome> sync_with(const SlotRef& slot) {
        SyncContext context{device.id, *api, *store, dir.path() / "data"};
        return sync_one_title_with_slot(context, folder, title, slot);
    }
    // The outcome's JSON, or the error object when the engine gave an error.
    std::string sync_json() {
        auto outcome = sync();
        return outcome ? outcome->to_json() : outcome.error().serialize();
    }

    void write_save(const std::string& name, std::string_view content) {
        // `name` may hold subdirectories: for "a/b.bin" this makes "a" first, as a stream creates
        // no directories.
        std::filesystem::create_directories((title.subtree_path / name).parent_path());
        std::ofstream(title.subtree_path / name, std::ios::binary) << content;
    }
    std::string archive_of(const std::filesystem::path& root) {
        auto packed = archive_bytes(root);
        return packed ? std::string(packed->begin(), packed->end()) : std::string();
    }
    // Packs the files as they are now, so take the hash before changing the save if the old value
    // is needed.
    std::string save_hash() {
        auto packed = archive_bytes(title.subtree_path);
        return packed ? sha256_hex(*packed) : std::string();
    }
    // A failed read and a title without a record both come back as nullopt.
    std::optional<LocalFileRecord> record() {
        auto read = store->get_local_file(folder.id, title.title_id);
        return read ? *read : std::nullopt;
    }
    // On failure ASSERT_TRUE leaves only this helper; the calling test is marked failed but runs
    // on.
    void remember(const LocalFileUpsert& values) { ASSERT_TRUE(store->upsert_local_file(values)); }
    // A record of the title with every optional column empty.
    LocalFileUpsert bare_record(std::string display_name) {
        LocalFileUpsert values;
        values.folder_id = folder.id;
        values.title_id = title.title_id;
        values.display_name = std::move(display_name);
        return values;
    }
    static std::string hash_of(std::string_view bytes) {
        return sha256_hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    // A game the server matches by the title's id, with slots of these names.
    std::int64_t seed_game(const std::string& game_title, const std::vector<std::string>& slots) {
        const std::int64_t game =
            server.service().add_game(game_title, "ryujinx", {title.title_id});
        for (const std::string& name : slots)
            server.service().add_slot(game, name);
        return game;
    }
    std::vector<fake_server::SlotState> slots_of(std::int64_t game) {
        return server.service().slots_of_game(game);
    }

    // The path must match whole, unlike in requests(): "/a/b" is found there by the fragment "/a",
    // but is not counted here for "/a".
    std::size_t count(std::string_view method, std::string_view path) {
        std::size_t found = 0;
        for (auto& request : server.requests()) {
            if (request.method == method && request.path == path) ++found;
        }
        return found;
    }
    // Requests whose path holds `fragment`, of any method when `method` is empty.
    std::vector<fake_server::LoggedRequest> requests(std::string_view method,
                                                     std::string_view fragment) {
        std::vector<fake_server::LoggedRequest> found;
        for (auto& request : server.requests()) {
            const bool method_matches = method.empty() || request.method == method;
            if (method_matches && request.path.find(fragment) != std::string::npos) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Members are destroyed in reverse order, so the client and the store go before the server and
    // the directory that holds the database file.
    TempDir dir;
    fake_server::FakeServer server;
    std::optional<LocalStore> store;
    TrackedFolder folder;
    fake_server::PairedDevice device;
    std::optional<ApiClient> api;
    RyujinxTitle title;
};

}  // namespace vorn::testing
