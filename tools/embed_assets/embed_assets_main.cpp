// Build tool: compiles the page's build output into a C++ source holding every file
// Brotli-compressed, the asset table and the CSP hash of each script.
//
//   vorn_embed_assets <dist dir> <output.cpp>
//
// A missing dist dir gives an empty table, so the program builds before the page exists.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    std::string compressed;
    std::string decoded;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool compress(const std::string& input, std::string& output) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    output.resize(size);
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                              input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                              &size, reinterpret_cast<std::uint8_t*>(output.data())) != BROTLI_TRUE)
        return false;
    output.resize(size);
    return true;
}

std::string csp_hash(const std::string& script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" +
           std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) +
           "'";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dist dir> <output.cpp>\n", argv[0]);
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];

    std::vector<Entry> entries;
    if (fs::is_directory(dist)) {
        for (const auto& file : fs::recursive_directory_iterator(dist)) {
            if (!file.is_regular_file()) continue;
            Entry entry;
            entry.key = "/" + fs::relative(file.path(), dist).generic_string();
            entry.decoded = read_file(file.path());
            if (!compress(entry.decoded, entry.compressed)) {
                std::fprintf(stderr, "embed_assets: cannot compress %s\n", entry.key.c_str());
                return 1;
            }
            entries.push_back(std::move(entry));
        }
    }
    std::ranges::sort(entries, {}, &Entry::key);

    std::ostringstream out;
    out << "// Generated from the page's build output; do not edit.\n"
           "#include <array>\n\n#include \"shell/assets.hpp\"\n\n"
           "namespace vorn::shell {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "constexpr unsigned char kAsset" << i << "[] = {";
        for (std::size_t b = 0; b < entries[i].compressed.size(); ++b) {
            if (b % 20 == 0) out << "\n    ";
            out << static_cast<unsigned>(static_cast<unsigned char>(entries[i].compressed[b]))
                << ",";
        }
        out << "\n};\n";
    }
    out << "\nconstexpr std::array<EmbeddedAsset, " << entries.size() << "> kTable{{\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out << "    {" << quoted(entries[i].key) << ", kAsset" << i << "},\n";
    out << "}};\n\n}  // namespace\n\nEmbeddedAssets embedded_web_assets() {\n"
           "    return EmbeddedAssets{kTable, {";
    for (const Entry& entry : entries) {
        if (entry.key.ends_with(".js")) out << quoted(csp_hash(entry.decoded)) << ", ";
    }
    out << "}, {}};\n}\n\n}  // namespace vorn::shell\n";

    // Rewrite only on change, so an unchanged page does not recompile the table.
    const std::string text = out.str();
    if (fs::exists(output) && read_file(output) == text) return 0;
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
