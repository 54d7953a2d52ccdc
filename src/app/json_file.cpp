/*
 * Prepares the directory and the bytes first, so that replace_file is reached only when both have
 * succeeded.
 */
#include "app/json_file.hpp"

#include "platform/system_calls.hpp"

namespace vorn {

Result<void> replace_json_file(const std::filesystem::path& target, std::string_view file_label,
                               const std::function<Result<std::string>()>& encode,
                               FileAccess access) {
    const std::filesystem::path parent = target.parent_path();
    // A bare name such as "settings.json" has an empty parent and is refused here, before anything
    // is created.
    if (parent.empty()) {
        return fail(AppError::internal(std::string(file_label) + " path has no parent"));
    }
    if (auto made = sys::create_directories(parent); !made) return made;

    auto bytes = encode();
    if (!bytes) return fail(bytes.error());
    return replace_file(target, *bytes, access);
}

}  // namespace vorn
