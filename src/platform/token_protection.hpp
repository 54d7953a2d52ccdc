#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Where the sealing key lives and which file names the machine it is bound to.
struct TokenKeyLocation {
    std::filesystem::path key_file;
    std::filesystem::path machine_id_file;
};

// Seals the session token at rest so that only this user on this machine can open it:
// AES-256-GCM under a key derived from a random per-user key file (0600, created on first
// use) and the machine id. The only place that does cryptography for the token.
class TokenProtection {
public:
    // The key under the per-user data folder, bound to /etc/machine-id. Without a data
    // folder nothing can be sealed, and nothing opens.
    static TokenProtection for_current_user();
    explicit TokenProtection(std::optional<TokenKeyLocation> location)
        : location_(std::move(location)) {}

    // Makes sure a token can be sealed now: the key file is there (made when missing, replaced
    // when damaged, as a key of the wrong size opens nothing anyway) and binds to this
    // machine. A key file that cannot be read is left alone. The reason names the key file.
    std::expected<void, std::string> prepare_key() const;
    // Standard padded Base64 of the sealed token, or the reason it could not be sealed (as for
    // prepare_key). The reason never contains the token.
    std::expected<std::string, std::string> protect(std::string_view token) const;
    // The token, or none when `stored` is not something this user sealed on this machine (a
    // missing or damaged key opens nothing). A sealed value whose key file is there but cannot
    // be read is an error whose reason names the key file.
    std::expected<std::optional<std::string>, std::string> unprotect(std::string_view stored) const;

private:
    std::optional<TokenKeyLocation> location_;
};

}  // namespace vorn
