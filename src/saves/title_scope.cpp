#include "saves/title_scope.hpp"

#include "platform/paths.hpp"
#include "saves/save_folder.hpp"

namespace vorn {

bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree) {
    // Otherwise the text judged here would not be the place that gets packed, unpacked and
    // pruned.
    if (!names_a_file(folder) || !names_a_file(subtree)) return false;
    return strictly_below(subtree.lexically_normal(), folder.lexically_normal());
}

}  // namespace vorn
