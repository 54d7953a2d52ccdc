/*
 * Builds the back end's errors as values and renders them as text. Named factories fix the kind
 * and the detail text, and operating-system failures also keep their number and, where known, the
 * call that failed. The renderers then work from those stored fields: message() gives display
 * text, serialize() wraps it with the kind name as JSON, and debug() gives a variant-style form.
 * Because the detail of a failed call already has the call and files in front, the shorter I/O
 * texts are rebuilt from the number instead of being cut out of it.
 */
#include "error/app_error.hpp"

#include <cerrno>
#include <cstring>

#include "json/json_writer.hpp"

namespace vorn {
namespace {

// Names of I/O failure kinds for the debug form.
std::string_view io_kind_name(int code) {
    // Codes are matched as errno values. EACCES and EPERM share one name, and a code not listed
    // still gets a name, so the debug form is complete for any number.
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOSPC:
            return "StorageFull";
        case EINVAL:
            return "InvalidInput";
        case EINTR:
            return "Interrupted";
        case ELOOP:
            return "FilesystemLoop";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case EXDEV:
            return "CrossesDevices";
        case EBUSY:
            return "ResourceBusy";
        default:
            return "Uncategorized";
    }
}

}  // namespace

AppError AppError::network(std::string detail) {
    return {ErrorKind::Network, std::move(detail)};
}

AppError AppError::api(std::uint16_t status, std::string message) {
    AppError error{ErrorKind::Api, std::move(message)};
    error.status_ = status;
    return error;
}

AppError AppError::unauthorized() {
    return {ErrorKind::Unauthorized, {}};
}

// The number is kept twice, in the text and in os_code_, so later renderers need not parse it
// back. ENOENT, which is 2 on Linux, gives "No such file or directory (os error 2)" and os_code_
// 2.
AppError AppError::io(std::error_code code) {
    AppError error{ErrorKind::Io,
                   code.message() + " (os error " + std::to_string(code.value()) + ")"};
    error.os_code_ = code.value();
    return error;
}

AppError AppError::io_errno(int errno_value) {
    return io(std::error_code(errno_value, std::generic_category()));
}

AppError AppError::io_call(std::string_view call, std::string_view files, std::error_code code) {
    AppError error = io(code);
    // The prefix goes before the text io() made, so the detail still ends in the "(os error N)"
    // that debug() looks for. With call "open" and files "a.db" it reads "open a.db: No such file
    // or directory (os error 2)".
    error.detail_ = std::string(call) + " " + std::string(files) + ": " + error.detail_;
    error.call_ = call;
    return error;
}

AppError AppError::io_call(std::string_view call, std::string_view files, int errno_value) {
    return io_call(call, files, std::error_code(errno_value, std::generic_category()));
}

std::string AppError::system_text() const {
    // A negative code marks an error that came from no system call, so its detail is already the
    // whole text.
    if (os_code_ < 0) return detail_;
    return io_errno(os_code_).detail();
}

std::string AppError::call_failure() const {
    if (call_.empty()) return system_text();
    return call_ + ": " + system_text();
}

// Leaves os_code_ at -1, which makes debug() choose the Custom form and system_text() return the
// text unchanged.
AppError AppError::io_message(std::string text) {
    return {ErrorKind::Io, std::move(text)};
}
AppError AppError::db(std::string detail) {
    return {ErrorKind::Db, std::move(detail)};
}
AppError AppError::vault(std::string detail) {
    return {ErrorKind::Vault, std::move(detail)};
}
AppError AppError::bad_input(std::string detail) {
    return {ErrorKind::BadInput, std::move(detail)};
}
AppError AppError::internal(std::string detail) {
    return {ErrorKind::Internal, std::move(detail)};
}

std::string_view AppError::kind_name() const {
    switch (kind_) {
        case ErrorKind::Network:
            return "network";
        case ErrorKind::Api:
            return "api";
        case ErrorKind::Unauthorized:
            return "unauthorized";
        case ErrorKind::Io:
            return "io";
        case ErrorKind::Db:
            return "db";
        case ErrorKind::Vault:
            return "vault";
        case ErrorKind::BadInput:
            return "bad_input";
        case ErrorKind::Internal:
            return "internal";
    }
    // Reached only if kind_ holds a value outside the enum. With no default case above, compilers
    // can warn when a new kind is not handled.
    return "internal";
}

std::string AppError::message() const {
    switch (kind_) {
        case ErrorKind::Network:
            return "network error: " + detail_;
        case ErrorKind::Api:
            return "API error (" + std::to_string(status_) + "): " + detail_;
        case ErrorKind::Unauthorized:
            return "unauthorized";
        case ErrorKind::Io:
            return "I/O error: " + detail_;
        case ErrorKind::Db:
            return "db error: " + detail_;
        case ErrorKind::Vault:
            return "token vault error: " + detail_;
        case ErrorKind::BadInput:
            return "bad input: " + detail_;
        case ErrorKind::Internal:
            return "internal: " + detail_;
    }
    return "internal: " + detail_;
}

std::string AppError::serialize() const {
    json::Writer writer;
    writer.begin_object();
    writer.key("kind").string(kind_name());
    writer.key("message").string(message());
    writer.end_object();
    return std::move(writer).take();
}

std::string AppError::debug() const {
    switch (kind_) {
        case ErrorKind::Network:
            return "Network(" + json::quote(detail_) + ")";
        case ErrorKind::Api:
            return "Api { status: " + std::to_string(status_) +
                   ", message: " + json::quote(detail_) + " }";
        case ErrorKind::Unauthorized:
            return "Unauthorized";
        case ErrorKind::Io:
            if (os_code_ >= 0) {
                // The call and the file stay in the message, without the code shown twice.
                const std::string suffix = " (os error " + std::to_string(os_code_) + ")";
                // Code 2 turns "open a.db: No such file or directory (os error 2)" into "open
                // a.db: No such file or directory", as the number is printed in its own field. A
                // detail without that ending is kept whole.
                const std::string text = detail_.ends_with(suffix)
                                             ? detail_.substr(0, detail_.size() - suffix.size())
                                             : detail_;
                return "Io(Os { code: " + std::to_string(os_code_) +
                       ", kind: " + std::string(io_kind_name(os_code_)) +
                       ", message: " + json::quote(text) + " })";
            }
            return "Io(Custom { kind: Other, error: " + json::quote(detail_) + " })";
        case ErrorKind::Db:
            return "Db(" + json::quote(detail_) + ")";
        case ErrorKind::Vault:
            return "Vault(" + json::quote(detail_) + ")";
        case ErrorKind::BadInput:
            return "BadInput(" + json::quote(detail_) + ")";
        case ErrorKind::Internal:
            return "Internal(" + json::quote(detail_) + ")";
    }
    return "Internal(" + json::quote(detail_) + ")";
}

}  // namespace vorn
