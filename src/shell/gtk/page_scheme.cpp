/*
 * Serves the embedded assets to WebKit under the page scheme and keeps the view on that content. A
 * request passes the origin check, is looked up among the assets, and is answered through one
 * helper with a status and body. The same origin check decides which navigations go ahead, and the
 * IPC channel relies on it to decide which page may call the shell.
 */
#include "shell/gtk/page_scheme.hpp"

#include "shell/gtk/gtk_handles.hpp"

namespace vorn::shell::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, std::string body, std::string_view content_type,
            int status, const char* reason) {
    const gsize size = body.size();
    // The bytes own a copy of the body, since WebKit may read the stream after this function has
    // returned. The stream holds its own reference, so the local one is dropped next.
    auto* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const EmbeddedAssets*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || path == nullptr || !is_own_content(uri))
        return finish(request, "Not Found", "text/plain", 404, "Not Found");

    auto asset = serve_asset(assets, path);
    // The result has two layers: an error means the lookup failed and gives 500, while an empty
    // optional means there is no such asset and gives 404.
    if (!asset) return finish(request, asset.error().message(), "text/plain", 500, "Error");
    if (!*asset) return finish(request, "Not Found", "text/plain", 404, "Not Found");
    finish(request, std::move((*asset)->bytes), (*asset)->content_type, 200, "OK");
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves responses to WebKit's default handling; the TRUE returns below mean the
    // decision has been made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* target = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(target);
        if (uri != nullptr && is_own_content(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    // Reached by foreign navigations, by those without a URI, and by requests for a new window,
    // even one for own content.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

std::string page_url(std::string_view relative) {
    return std::string(kPageOrigin) + "/" + std::string(relative);
}

bool is_own_content(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    uri.remove_prefix(kPageOrigin.size());
    return uri.empty() || uri.front() == '/';
}

void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets& assets) {
    const std::string scheme(kPageScheme);
    // The handler only reads the table.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve,
                                           const_cast<EmbeddedAssets*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void refuse_foreign_navigation(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", callback(&decide_policy), nullptr);
}

}  // namespace vorn::shell::gtk
