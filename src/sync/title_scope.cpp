#include "sync/title_scope.hpp"

namespace vorn {

bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree) {
    const std::filesystem::path relative =
        subtree.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

}  // namespace vorn
