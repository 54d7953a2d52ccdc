#pragma once

#include <string>

#include "store/local_store.hpp"
#include "sync/ryujinx_title.hpp"

namespace vorn {

// The file name under which the server knows the title's archive.
std::string upload_filename(const TrackedFolder& folder, const RyujinxTitle& title);

}  // namespace vorn
