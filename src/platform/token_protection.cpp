// The only file that does cryptography for the session token.
#include "platform/token_protection.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/data_dirs.hpp"
#include "platform/regular_file.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Marks our sealed form and is authenticated with it, so a plain token is never mistaken
// for one and a changed format version cannot be spliced in.
constexpr std::string_view kHeader = "vtk1";
constexpr std::string_view kKdfInfo = "vorn session token key";
// A machine id is 32 hexadecimal digits and a line feed.
constexpr std::size_t kMachineIdLimit = 4096;

using Bytes = std::vector<unsigned char>;

// Key material that is wiped when it goes out of scope.
struct SecretKey {
    std::array<unsigned char, kKeySize> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
using Kdf = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;

// --- Base64, standard alphabet, padded; decoding refuses anything else ---

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t left = data.size() - i;
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (left > 1) group |= std::uint32_t{data[i + 1]} << 8;
        if (left > 2) group |= data[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 0x3f]);
        out.push_back(kAlphabet[(group >> 12) & 0x3f]);
        out.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=');
        out.push_back(left > 2 ? kAlphabet[group & 0x3f] : '=');
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        const bool last = i + 4 == text.size();
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            std::size_t value = 0;
            if (c == '=' && last && j >= 4 - padding) {
                value = 0;
            } else {
                value = kAlphabet.find(c);
                if (value == std::string_view::npos) return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<unsigned char>(group >> 16));
        out.push_back(static_cast<unsigned char>(group >> 8));
        out.push_back(static_cast<unsigned char>(group));
    }
    out.resize(out.size() - padding);
    return out;
}

// --- the per-user key file ---

enum class KeyStatus : std::uint8_t { Usable, Missing, Damaged };

struct KeyRead {
    KeyStatus status = KeyStatus::Missing;
    Bytes key;
};

// What a failed read says of the key file: a system error with its text, or our refusal of
// something that is no regular file (the refusal's own text would name the path twice).
std::string unreadable_key_reason(const AppError& error) {
    return error.os_code() >= 0 ? "cannot be read: " + error.system_text() : "not a regular file";
}

// A key file that cannot be read at all (no access, an I/O failure, no regular file) is an
// error and is left alone; one of the wrong size is told apart as damaged without reading it.
std::expected<KeyRead, std::string> read_key_file(const std::filesystem::path& path) {
    auto file = RegularFile::open(path);
    if (!file) return std::unexpected(unreadable_key_reason(file.error()));
    if (!*file) return KeyRead{KeyStatus::Missing, {}};
    if ((*file)->size() != kKeySize) return KeyRead{KeyStatus::Damaged, {}};
    auto content = (*file)->read_all(kKeySize);
    if (!content) {
        if (content.error().os_code() < 0) return KeyRead{KeyStatus::Damaged, {}};  // it grew
        return std::unexpected(unreadable_key_reason(content.error()));
    }
    std::string& bytes = *content;
    KeyRead read{KeyStatus::Damaged, {}};
    if (bytes.size() == kKeySize)
        read = KeyRead{KeyStatus::Usable, Bytes(bytes.begin(), bytes.end())};
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return read;
}

std::expected<UniqueFd, std::string> lock_key_folder(const std::filesystem::path& dir) {
    if (auto made = sys::create_directories(dir.parent_path()); !made) {
        return std::unexpected("folder cannot be created: " + made.error().detail());
    }
    if (auto made = sys::mkdir(dir, 0700); !made && made.error().os_code() != EEXIST) {
        return std::unexpected("folder cannot be created: " + made.error().detail());
    }
    auto folder = sys::open(dir, sys::kDirectory);
    if (!folder) return std::unexpected("folder cannot be opened: " + folder.error().detail());
    if (auto locked = sys::flock(folder->get(), LOCK_EX); !locked) {
        return std::unexpected("folder cannot be locked: " + locked.error().detail());
    }
    return std::move(*folder);
}

// Makes the key file when it is missing and replaces it when it is damaged: such a key opens
// no token anyway, and without a key no session can be kept. Writers of the key, in this
// process or another, take turns on the key folder's lock, and each looks again under it, so
// a key that another writer has just made is used rather than replaced.
std::expected<Bytes, std::string> load_or_make_key(const std::filesystem::path& path) {
    auto first = read_key_file(path);
    if (!first) return std::unexpected(first.error());
    if (first->status == KeyStatus::Usable) return std::move(first->key);

    auto lock = lock_key_folder(path.parent_path());
    if (!lock) return std::unexpected(lock.error());
    auto again = read_key_file(path);
    if (!again) return std::unexpected(again.error());
    if (again->status == KeyStatus::Usable) return std::move(again->key);

    SecretKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        return std::unexpected("no random bytes for a new key");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()),
                                 fresh.bytes.size());
    if (auto written = replace_file(path, bytes, FileAccess::OwnerOnly); !written) {
        return std::unexpected("cannot be written: " + written.error().detail());
    }
    return Bytes(fresh.bytes.begin(), fresh.bytes.end());
}

std::expected<std::string, std::string> read_machine_id(const std::filesystem::path& path) {
    auto content = read_regular_file(path, kMachineIdLimit);
    if (!content) return std::unexpected("cannot read the machine id: " + content.error().detail());
    if (!*content) return std::unexpected("no machine id");
    std::string id = std::move(**content);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r'))
        id.pop_back();
    if (id.empty()) return std::unexpected("the machine id is empty");
    return id;
}

// HKDF-SHA256 over the key file's bytes, salted with the machine id: the same key file on
// another machine gives another key.
bool derive_key(const Bytes& user_key, const std::string& machine_id, SecretKey& out) {
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf) return false;
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!ctx) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(user_key.data()), user_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(machine_id.data()),
                                          machine_id.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKdfInfo.data()),
                                          kKdfInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) == 1;
}

// Wipes the key file's bytes whatever happens.
std::expected<void, std::string> derive_sealing_key(Bytes user_key,
                                                    const std::filesystem::path& machine_id_file,
                                                    SecretKey& out) {
    auto machine_id = read_machine_id(machine_id_file);
    const bool derived = machine_id && derive_key(user_key, *machine_id, out);
    OPENSSL_cleanse(user_key.data(), user_key.size());
    if (!machine_id) return std::unexpected(machine_id.error());
    if (!derived) return std::unexpected("cannot derive the token key");
    return {};
}

// The reason for a failure names the key file, the one thing a user can look at or remove.
std::string key_failure(const TokenKeyLocation& location, const std::string& reason) {
    return "token key " + location.key_file.string() + ": " + reason;
}

std::expected<void, std::string> key_for_sealing(const std::optional<TokenKeyLocation>& location,
                                                 SecretKey& out) {
    if (!location) return std::unexpected("no per-user data folder for the token key");
    auto user_key = load_or_make_key(location->key_file);
    if (!user_key) return std::unexpected(key_failure(*location, user_key.error()));
    if (auto ok = derive_sealing_key(std::move(*user_key), location->machine_id_file, out); !ok) {
        return std::unexpected(key_failure(*location, ok.error()));
    }
    return {};
}

int as_int(std::size_t size) {
    return static_cast<int>(size);
}

std::optional<Bytes> seal(const SecretKey& key, std::string_view token) {
    Bytes out(kHeader.size() + kNonceSize + token.size() + kTagSize);
    std::copy(kHeader.begin(), kHeader.end(), out.begin());
    unsigned char* nonce = out.data() + kHeader.size();
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + token.size();
    if (RAND_bytes(nonce, as_int(kNonceSize)) != 1) return std::nullopt;

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, out.data(), as_int(kHeader.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &length,
                          reinterpret_cast<const unsigned char*>(token.data()),
                          as_int(token.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kTagSize), tag) != 1) {
        return std::nullopt;
    }
    return out;
}

bool has_sealed_form(const Bytes& sealed) {
    return sealed.size() >= kHeader.size() + kNonceSize + kTagSize &&
           sealed.size() <= static_cast<std::size_t>(INT32_MAX) &&
           std::equal(kHeader.begin(), kHeader.end(), sealed.begin());
}

// `sealed` has the sealed form.
std::optional<std::string> open_sealed(const SecretKey& key, const Bytes& sealed) {
    const unsigned char* nonce = sealed.data() + kHeader.size();
    const unsigned char* body = nonce + kNonceSize;
    const std::size_t body_size = sealed.size() - kHeader.size() - kNonceSize - kTagSize;
    Bytes tag(body + body_size, body + body_size + kTagSize);

    std::string token(body_size, '\0');
    auto* plain = reinterpret_cast<unsigned char*>(token.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int final_length = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, sealed.data(), as_int(kHeader.size())) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), plain, &length, body, as_int(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain + length, &final_length) != 1) {
        OPENSSL_cleanse(token.data(), token.size());
        return std::nullopt;
    }
    return token;
}

}  // namespace

TokenProtection TokenProtection::for_current_user() {
    auto home = user_data_home();
    if (!home) return TokenProtection(std::nullopt);
    return TokenProtection(
        TokenKeyLocation{*home / "vorn-keys" / "session-token.key", "/etc/machine-id"});
}

std::expected<void, std::string> TokenProtection::prepare_key() const {
    SecretKey key;
    return key_for_sealing(location_, key);
}

std::expected<std::string, std::string> TokenProtection::protect(std::string_view token) const {
    if (token.size() > static_cast<std::size_t>(INT32_MAX) - kTagSize) {
        return std::unexpected("the token is too long");
    }
    SecretKey key;
    if (auto ok = key_for_sealing(location_, key); !ok) return std::unexpected(ok.error());
    auto sealed = seal(key, token);
    if (!sealed) return std::unexpected("cannot seal the token");
    return base64_encode(*sealed);
}

std::expected<std::optional<std::string>, std::string> TokenProtection::unprotect(
    std::string_view stored) const {
    if (!location_) return std::nullopt;
    auto sealed = base64_decode(stored);
    // A plain token never touches the key file.
    if (!sealed || !has_sealed_form(*sealed)) return std::nullopt;
    auto read = read_key_file(location_->key_file);
    if (!read) return std::unexpected(key_failure(*location_, read.error()));
    if (read->status != KeyStatus::Usable) return std::nullopt;
    SecretKey key;
    if (!derive_sealing_key(std::move(read->key), location_->machine_id_file, key)) {
        return std::nullopt;
    }
    return open_sealed(key, *sealed);
}

}  // namespace vorn
