/*
 * Resolves a path through the file system, or normalizes its absolute form as text when that
 * fails.
 */
#include "platform/real_path.hpp"

#include <system_error>

namespace vorn {

namespace fs = std::filesystem;

std::string real_path_of(const fs::path& path) {
    std::error_code code;
    fs::path real = fs::weakly_canonical(path, code);
    if (code) real = fs::absolute(path, code).lexically_normal();
    // "/a/" becomes "/a", while "/" stays whole.
    if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
    return real.native();
}

}  // namespace vorn
