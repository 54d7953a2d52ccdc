#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn {

// The eight kinds, in the order the front end knows them.
enum class ErrorKind : std::uint8_t {
    Network,
    Api,
    Unauthorized,
    Io,
    Db,
    Vault,
    BadInput,
    Internal
};

// The one error type of the back end. Failures travel as values (`Result<T>`);
// the command layer turns them into the page's {"kind","message"} object.
class AppError {
public:
    static AppError network(std::string detail);
    static AppError api(std::uint16_t status, std::string message);
    static AppError unauthorized();
    // An operating-system failure: "<system text> (os error N)".
    static AppError io(std::error_code code);
    static AppError io_errno(int errno_value);
    // The failure of one call on its files: "<call> <files>: <system text> (os error N)".
    static AppError io_call(std::string_view call, std::string_view files, std::error_code code);
    static AppError io_call(std::string_view call, std::string_view files, int errno_value);
    // A failure of our own code that the I/O layer reports (archive reader, path rules, ...).
    static AppError io_message(std::string text);
    static AppError db(std::string detail);
    static AppError vault(std::string detail);
    static AppError bad_input(std::string detail);
    static AppError internal(std::string detail);

    ErrorKind kind() const { return kind_; }
    // The payload text: the detail for most kinds, the body text for Api, the I/O text for Io.
    const std::string& detail() const { return detail_; }
    std::uint16_t api_status() const { return status_; }
    int os_code() const { return os_code_; }
    // The call that failed, empty when none is known.
    const std::string& call() const { return call_; }
    // The system's own text of an operating-system failure, "<system text> (os error N)",
    // without the call and its files; the detail of any other error.
    std::string system_text() const;
    // What failed, for a text that names the file already: "<call>: <system text> (os error
    // N)", or system_text() when no call is known.
    std::string call_failure() const;

    // "kind" string of the JSON form: "network", "api", ...
    std::string_view kind_name() const;
    // Display text: "network error: {}", "API error ({}): {}", ...
    std::string message() const;
    // {"kind":"...","message":"..."} as compact JSON.
    std::string serialize() const;
    // Variant name and payload, for the fatal start-up message only.
    std::string debug() const;

    friend bool operator==(const AppError&, const AppError&) = default;

private:
    AppError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    ErrorKind kind_;
    std::string detail_;
    std::uint16_t status_ = 0;
    int os_code_ = -1;  // -1: not an operating-system failure
    std::string call_;  // the call that failed, when one is known
};

template <class T>
using Result = std::expected<T, AppError>;

// Shorthand for the common `return std::unexpected(...)`.
inline std::unexpected<AppError> fail(AppError error) {
    return std::unexpected(std::move(error));
}

}  // namespace vorn
