#include "shell/gtk/ipc_channel.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "json/json_writer.hpp"
#include "shell/gtk/gtk_handles.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/page_message.hpp"

namespace vorn::shell::gtk {
namespace {

constexpr const char* kHandlerName = "vornIpc";
// The handler lives in a script world of its own, where the page's scripts cannot reach it:
// WebKit turns whatever is posted to a handler into a value in this process before the shell
// sees it, so only the bridge below, which posts nothing but text within the bound, may post.
constexpr const char* kBridgeWorld = "vorn-ipc";

// In the page's world. A call goes to the bridge as the text "{id} {message}" on an event of
// the document, and comes back as "{id} {envelope}". What it uses is captured before any page
// script runs, so the page cannot swap it. The native side always answers with an envelope as
// JSON text, since a value handed over as an object loses its keys' order on the way; this
// parses it and turns it into resolve or reject.
constexpr const char* kInvokeScript = R"JS((() => {
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const CallEvent = CustomEvent;
  const doc = document;
  const pending = Object.create(null);
  let next = 0;
  apply(listen, doc, ['vorn-ipc-answer', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    const id = detail.slice(0, space);
    const settle = pending[id];
    if (settle === undefined) return;
    delete pending[id];
    settle(detail.slice(space + 1));
  }]);
  const invoke = (cmd, args, options) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args, options });
    } catch (error) {
      return Promise.reject(String(error));
    }
    const id = String(next++);
    const answered = new Promise((resolve) => { pending[id] = resolve; });
    apply(dispatch, doc, [new CallEvent('vorn-ipc-call', { detail: id + ' ' + message })]);
    return answered.then((text) => {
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

// In the bridge's world, which the page cannot touch. It posts only a string within the bound:
// anything else dispatched on the document stays in the page's own process, and a longer text
// is refused there in the shell's words.
std::string bridge_script() {
    return R"JS((() => {
  const handler = window.webkit.messageHandlers.vornIpc;
  const limit = )JS" +
           std::to_string(kMaxPageMessageBytes) + R"JS(;
  // A text's length in UTF-8 when it passes the bound, else 0.
  const lengthPastLimit = (text) => {
    if (text.length * 3 <= limit) return 0;
    let bytes = 0;
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) {
        bytes += 1;
      } else if (unit < 0x800) {
        bytes += 2;
      } else if ((unit & 0xfc00) === 0xd800 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    }
    return bytes > limit ? bytes : 0;
  };
  const answer = (id, envelope) => {
    document.dispatchEvent(new CustomEvent('vorn-ipc-answer', { detail: id + ' ' + envelope }));
  };
  const refuse = (id, text) => answer(id, JSON.stringify({ ok: false, error: text }));
  document.addEventListener('vorn-ipc-call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    if (space < 0) return;
    const id = detail.slice(0, space);
    const message = detail.slice(space + 1);
    const bytes = lengthPastLimit(message);
    if (bytes > 0) {
      refuse(id, `IPC message of ${bytes} bytes is larger than the limit of ${limit} bytes`);
      return;
    }
    handler.postMessage(message).then(
      (envelope) => answer(id, envelope),
      (error) => refuse(id, String(error)),
    );
  }, true);
})();)JS";
}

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
    WebKitUserScript* invoke =
        webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, invoke);
    webkit_user_script_unref(invoke);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    g_signal_connect(content, "script-message-with-reply-received::vornIpc", callback(&on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           kBridgeWorld);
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
