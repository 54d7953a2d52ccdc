#pragma once

#include <string>
#include <vector>

#include "archive/save_snapshot.hpp"
#include "platform/large_buffer.hpp"

namespace vorn {

// A save packed: its archive, the archive's hash, and how the save looked.
struct HashedArchive {
    UnzeroedByteBuffer bytes;
    std::string hash;  // sha256_hex of bytes
    // How every entry looked when it was packed, each file before it was read: what a pull
    // compares the save with before it changes anything, instead of reading it again.
    SaveSnapshot seen;
    // The program's own temporary files and folders found below the root and left out, by
    // their paths below it.
    std::vector<std::string> leftovers;
};

}  // namespace vorn
