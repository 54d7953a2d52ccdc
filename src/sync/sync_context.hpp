#pragma once

#include <cstdint>
#include <optional>

namespace vorn {

class ApiClient;
class LocalStore;

// What a sync command lends every engine step for the length of the command.
struct SyncContext {
    std::optional<std::int64_t> device_id;  // the session's device; none when signed out
    ApiClient& api;
    LocalStore& store;
};

}  // namespace vorn
