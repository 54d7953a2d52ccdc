/*
 * Tests the lookup and decoding of web files that are stored Brotli-compressed in a table. A
 * fixture compresses its own page and script, adds a broken and an empty entry, and checks that
 * serve_asset tells a found file, an unknown path and an undecodable entry apart. The last test
 * goes through the table that was really built in and recomputes the script hash from the decoded
 * bytes to compare it with the stored one.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace vorn::shell {
namespace {

std::vector<unsigned char> compressed(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written, which
    // the resize below then cuts the buffer to.
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

std::string csp_hash_of(std::string_view script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    unsigned char base64[64];
    // Encoding 32 digest bytes gives 44 characters, and EVP_EncodeBlock also writes a terminating
    // zero that it leaves out of the returned length, so 45 of the 64 bytes are used.
    const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" +
           std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) +
           "'";
}

class AssetLookup : public testing::Test {
protected:
    // The order of these members matters: the compressed bytes are made from the texts, the table
    // from the bytes, and assets from the table.
    const std::string page = "<!doctype html><html lang=\"en\"></html>";
    // The long run shrinks to a small fraction of its 70019 characters, so the decoder must cope
    // with output far larger than its input.
    const std::string script = std::string(70000, 'x') + "console.log('vorn')";
    const std::vector<unsigned char> page_bytes = compressed(page);
    const std::vector<unsigned char> script_bytes = compressed(script);
    const std::vector<unsigned char> broken = {0x1b, 0xff, 0x00, 0x12};
    const std::array<EmbeddedAsset, 4> table{{{"/index.html", page_bytes},
                                              {"/assets/index-AbCd1234.js", script_bytes},
                                              {"/assets/index-Broken12.css", broken},
                                              {"/assets/empty.css", {}}}};
    const EmbeddedAssets assets{table, {}, {}};
};

TEST_F(AssetLookup, ServesTheDecodedFileWithItsContentType) {
    auto html = serve_asset(assets, "/index.html");
    // The result has two layers: the outer one is false on an error, the inner one is empty when
    // the path is unknown. Both must hold before the file is read.
    ASSERT_TRUE(html && *html);
    EXPECT_EQ((*html)->bytes, page);
    EXPECT_EQ((*html)->content_type, "text/html");

    auto js = serve_asset(assets, "/assets/index-AbCd1234.js");
    ASSERT_TRUE(js && *js);
    EXPECT_EQ((*js)->bytes, script);
    EXPECT_EQ((*js)->content_type, "text/javascript");
    EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css");
}

TEST_F(AssetLookup, AnswersNothingForAnyPathThatIsNotExactlyAKey) {
    // Keys are compared exactly, without a default page for a slash, without folding case and
    // without resolving dots. A miss is a successful result that holds nothing, which keeps it
    // distinct from a decoding error.
    for (std::string_view path : {"/", "", "index.html", "/index.htm", "/INDEX.HTML",
                                  "/index.html/", "/assets/", "//index.html", "/../index.html"}) {
        auto asset = serve_asset(assets, path);
        ASSERT_TRUE(asset) << path;
        EXPECT_FALSE(asset->has_value()) << path;
    }
}

TEST_F(AssetLookup, ACorruptOrEmptyStreamIsAnErrorNotAnEmptyFile) {
    EXPECT_FALSE(serve_asset(assets, "/assets/index-Broken12.css"));
    // Even an empty file compresses to at least one byte, so an entry with no bytes is not a valid
    // stream.
    EXPECT_FALSE(serve_asset(assets, "/assets/empty.css"));
}

// The table this build compiled in: the page, its one script and its style sheet, each
// decodable, and the one CSP hash that of the decoded script.
TEST(EmbeddedWebAssets, CarryThePageAndTheHashOfItsScript) {
    const EmbeddedAssets assets = embedded_web_assets();
    if (assets.table.empty()) GTEST_SKIP() << "built without the page";

    std::vector<std::string> scripts;
    bool page = false, style = false;
    for (const EmbeddedAsset& asset : assets.table) {
        auto served = serve_asset(assets, asset.key);
        ASSERT_TRUE(served && *served) << asset.key;
        if (asset.key == "/index.html") {
            page = true;
            EXPECT_NE((*served)->bytes.find("<div id=\"app\"></div>"), std::string::npos);
        }
        if (asset.key.starts_with("/assets/index-") && asset.key.ends_with(".css")) style = true;
        if (asset.key.ends_with(".js")) {
            EXPECT_TRUE(asset.key.starts_with("/assets/index-")) << asset.key;
            // Hashes the decoded text, not the compressed bytes held in the table.
            scripts.push_back(csp_hash_of((*served)->bytes));
        }
    }
    EXPECT_TRUE(page);
    EXPECT_TRUE(style);
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(assets.csp_hashes, scripts);
    // The 53 characters are 8 for the opening quote and sha256-, 44 for the Base64 digest and 1
    // for the closing quote.
    EXPECT_EQ(assets.csp_hashes[0].size(), 53U);
    EXPECT_TRUE(assets.inline_script_hashes.empty());
}

}  // namespace
}  // namespace vorn::shell
