/*
 * Uses the bare title id, except on the "cemu" platform, where ".wiiu" is appended and a non-empty
 * human name goes in between after " __ ".
 */
#include "sync/upload_filename.hpp"

namespace vorn {

std::string upload_filename(const TrackedFolder& folder, const RyujinxTitle& title) {
    if (folder.platform != "cemu") return title.title_id;
    if (title.human_name && !title.human_name->empty()) {
        return title.title_id + " __ " + *title.human_name + ".wiiu";
    }
    return title.title_id + ".wiiu";
}

}  // namespace vorn
