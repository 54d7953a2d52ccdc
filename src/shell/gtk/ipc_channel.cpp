#include "shell/gtk/ipc_channel.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "json/json_writer.hpp"
#include "shell/gtk/gtk_handles.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/page_message.hpp"

namespace vorn::shell::gtk {
namespace {

constexpr const char* kHandlerName = "vornIpc";

// The handler and JSON.parse are captured before any page script runs, so the page cannot
// swap them. The native side always resolves with an envelope as JSON text, since a value
// handed over as an object loses its keys' order on the way; this parses it and turns it into
// resolve or reject.
constexpr const char* kInvokeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.vornIpc;
  const parse = JSON.parse;
  const invoke = (cmd, args, options) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args, options });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler
      .postMessage(message)
      .then((text) => {
        const envelope = parse(text);
        return envelope.ok ? envelope.value : Promise.reject(envelope.error);
      });
  };
  Object.defineProperty(window, '__VORN_IPC__', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

// The page's side of one call: answered once, on the main thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // The last holder may be a worker thread; WebKit's objects are let go on the main one.
    // Two sources rather than one holding both: nothing here may throw.
    ~PendingReply() {
        g_idle_add_full(G_PRIORITY_DEFAULT, &release_reply, reply_, nullptr);
        g_idle_add_full(G_PRIORITY_DEFAULT, &release_context, context_, nullptr);
    }

    void deliver(const std::string& envelope) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(context_, envelope.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    static gboolean release_reply(gpointer reply) {
        webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(reply));
        return G_SOURCE_REMOVE;
    }
    static gboolean release_context(gpointer context) {
        g_object_unref(context);
        return G_SOURCE_REMOVE;
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

ReplyFn reply_to(std::shared_ptr<PendingReply> pending) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Counts as answered only once handed to the main thread: a reply that ran out of memory
    // before then is tried again by its caller.
    return [pending = std::move(pending), answered](const commands::Reply& reply) {
        if (answered->load()) return;
        std::string envelope = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
        envelope += reply.json.empty() ? "null" : reply.json;
        envelope += '}';
        std::function<void()> deliver = [pending, envelope = std::move(envelope)] {
            pending->deliver(envelope);
        };
        if (answered->exchange(true)) return;
        try {
            on_main_thread(std::move(deliver));
        } catch (...) {
            answered->store(false);
            throw;
        }
    };
}

void reject_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
    PendingReply pending(reply, jsc_value_get_context(message));
    std::string envelope = R"({"ok":false,"error":)" + json::quote(text) + "}";
    pending.deliver(envelope);
}

}  // namespace

IpcChannel::IpcChannel(WebKitWebView* view, std::string window_label,
                       std::function<void(PageCall)> on_call)
    : view_(view), window_label_(std::move(window_label)), on_call_(std::move(on_call)) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    g_signal_connect(content, "script-message-with-reply-received::vornIpc", callback(&on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
}

gboolean IpcChannel::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<IpcChannel*>(data);
    const char* uri = webkit_web_view_get_uri(self->view_);
    // Only the application's own page may talk to the shell.
    if (uri == nullptr || !is_own_content(uri)) {
        reject_now(reply, message, "IPC is only available to the application's own content");
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        reject_now(reply, message, "malformed IPC message");
        return TRUE;
    }
    PageCall call;
    // The loop that called is C: no throw may leave here. Until the call is handed on, memory
    // that runs out is the call's rejection.
    try {
        GCharPtr text(jsc_value_to_string(message));
        auto read = read_page_message(text.get());
        if (!read) {
            reject_now(reply, message, read.error());
            return TRUE;
        }
        call.name = std::move(read->cmd);
        call.args = std::move(read->args);
        call.window_label = self->window_label_;
        call.local_origin = true;
        call.reply =
            reply_to(std::make_shared<PendingReply>(reply, jsc_value_get_context(message)));
    } catch (const std::bad_alloc&) {
        try {
            reject_now(reply, message, "out of memory");
        } catch (const std::bad_alloc&) {
        }
        return TRUE;
    }
    self->on_call_(std::move(call));
    return TRUE;
}

}  // namespace vorn::shell::gtk
