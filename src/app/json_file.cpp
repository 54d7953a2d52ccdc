#include "app/json_file.hpp"

#include <system_error>

namespace vorn {

Result<void> replace_json_file(const std::filesystem::path& target, std::string_view file_label,
                               const std::function<Result<std::string>()>& encode,
                               FileAccess access) {
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty()) {
        return fail(AppError::internal(std::string(file_label) + " path has no parent"));
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(AppError::io(ec));

    auto bytes = encode();
    if (!bytes) return fail(bytes.error());
    return replace_file(target, *bytes, access);
}

}  // namespace vorn
