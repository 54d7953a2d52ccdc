#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vorn::test {

// Creates the file and its parent directories with exactly these bytes.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// A file of `size` bytes.
inline void write_sized_file(const std::filesystem::path& path, std::size_t size) {
    write_file(path, std::string(size, 'x'));
}

// The 8 little-endian bytes of an id, as the emulator stores it in ExtraData0/1.
inline std::string little_endian(std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i, value >>= 8)
        out.push_back(static_cast<char>(value & 0xFF));
    return out;
}

}  // namespace vorn::test
