/*
 * Carries a device pairing as JSON in both directions. PairClaimRequest writes its own keys in
 * to_json, while PairClaimResponse is read through the RecordSchema specializations at the end,
 * which tie each JSON key to a member. to_session then keeps the part of the answer that is saved.
 */
#pragma once

// The claim of a pairing code and the server's answer to it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/saved_session.hpp"
#include "json/json_record.hpp"

namespace vorn {

// How this build names itself to the server when it pairs.
#if defined(_WIN32)
inline constexpr std::string_view kPairingPlatform = "desktop (windows)";
#elif defined(__APPLE__)
inline constexpr std::string_view kPairingPlatform = "desktop (macos)";
#else
inline constexpr std::string_view kPairingPlatform = "desktop (linux)";
#endif

struct PairClaimRequest {
    std::string code;
    std::string label;
    std::string platform;

    // Writes all three keys as they stand, even when a string is empty, so the caller fills them
    // first.
    std::string to_json() const;
};

struct UserRef {
    std::string name;
    std::string email;
};

struct PairClaimResponse {
    std::int64_t device_id = 0;
    std::string label;  // the server's name for the device; not kept
    std::string token;
    UserRef user;

    static std::expected<PairClaimResponse, std::string> from_json(std::string_view body);
    SavedSession to_session() const;
};

}  // namespace vorn

template <>
struct vorn::json::RecordSchema<vorn::UserRef> {
    static constexpr std::string_view name = "struct UserRef";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields =
        std::make_tuple(field("name", &UserRef::name), field("email", &UserRef::email));
};

// Must be declared before the first use that would instantiate RecordSchema for this type, so it
// stays in the header beside the record.
template <>
struct vorn::json::RecordSchema<vorn::PairClaimResponse> {
    static constexpr std::string_view name = "struct PairClaimResponse";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields = std::make_tuple(
        field("device_id", &PairClaimResponse::device_id),
        field("label", &PairClaimResponse::label), field("token", &PairClaimResponse::token),
        field("user", &PairClaimResponse::user));
};
