#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace vorn::shell::gtk {

// The application's own content lives under this origin and nowhere else.
inline constexpr std::string_view kPageScheme = "vorn";
inline constexpr std::string_view kPageOrigin = "vorn://app";

std::string page_url(std::string_view relative);
bool is_own_content(std::string_view uri);

// Serves `assets` on the page scheme, a secure and CORS-enabled one. `assets` must outlive
// the context.
void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets& assets);

// The view goes nowhere but the application's own content, and opens no other window.
void refuse_foreign_navigation(WebKitWebView* view);

}  // namespace vorn::shell::gtk
