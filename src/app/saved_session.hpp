#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// The device's credentials after pairing: the content of "session.json" (token protected
// there) and the answer of `pair_device` and `current_session` (token in plain).
struct SavedSession {
    std::int64_t device_id = 0;
    std::string token;
    std::string user_name;
    std::string user_email;

    // {"device_id","token","user_name","user_email"} as compact JSON, token included.
    std::string to_ipc_json() const;
    friend bool operator==(const SavedSession&, const SavedSession&) = default;
};

}  // namespace vorn
