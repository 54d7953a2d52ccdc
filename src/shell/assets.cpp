/*
 * Serves the page's compiled-in files. serve_asset finds the entry for a path, decodes its Brotli
 * bytes and pairs them with a content type chosen by the path's ending. Decoded bytes are not
 * cached, so each request decodes again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vorn::shell {

Result<std::string> brotli_decode(std::span<const unsigned char> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (decoder == nullptr) return fail(AppError::internal("brotli: out of memory"));

    std::string out;
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    unsigned char chunk[1 << 16];
    // The decoder advances next_in and available_in itself, so each turn only has to offer an
    // empty chunk.
    for (;;) {
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                    &available_out, &next_out, nullptr);
        // Appended before the result is examined, since the successful last step can also produce
        // output.
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // The whole input was offered at the start, so a request for more means the stream was cut
        // short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return fail(AppError::internal("brotli: truncated stream"));
        return fail(
            AppError::internal(std::string("brotli: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
}

// Endings are compared case-sensitively; anything unlisted is served as plain bytes.
std::string_view content_type_for(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

Result<std::optional<ServedAsset>> serve_asset(const EmbeddedAssets& assets,
                                               std::string_view path) {
    for (const EmbeddedAsset& asset : assets.table) {
        if (asset.key != path) continue;
        auto bytes = brotli_decode(asset.brotli);
        if (!bytes) return fail(bytes.error());
        return ServedAsset{std::move(*bytes), content_type_for(path)};
    }
    // An unknown path is a success without an asset, which callers can tell apart from a failed
    // decode.
    return std::optional<ServedAsset>();
}

}  // namespace vorn::shell
