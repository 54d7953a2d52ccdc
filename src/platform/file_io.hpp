#pragma once

#include <string_view>

#include "error/app_error.hpp"

namespace vorn {

// write(2) until every byte is written, retried when interrupted.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace vorn
