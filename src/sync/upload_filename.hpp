#pragma once

#include <string>

#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"

namespace vorn {

// The file name under which the server knows the title's archive.
std::string upload_filename(const TrackedFolder& folder, const RyujinxTitle& title);

}  // namespace vorn
