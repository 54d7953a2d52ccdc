#include "sync/title_scope.hpp"

namespace vorn {

bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree) {
    // The system stops reading a path at a NUL, so the text judged here would not be the
    // place that gets packed, unpacked and pruned.
    if (folder.native().find('\0') != std::string::npos ||
        subtree.native().find('\0') != std::string::npos) {
        return false;
    }
    const std::filesystem::path relative =
        subtree.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

}  // namespace vorn
