#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "shell/router.hpp"

namespace vorn::shell::gtk {

// One call of the page's `window.__VORN_IPC__.invoke`.
struct PageCall {
    std::string name;
    std::string args;  // JSON text
    std::string window_label;
    bool local_origin = false;
    ReplyFn reply;  // any thread; the answer reaches the page on the main thread
};

// Injects the invoke entry point at document start, and beside it, in a script world the page
// cannot reach, the bridge that alone posts to the shell; turns each message into a PageCall.
class IpcChannel {
public:
    IpcChannel(WebKitWebView* view, std::string window_label,
               std::function<void(PageCall)> on_call);
    IpcChannel(const IpcChannel&) = delete;
    IpcChannel& operator=(const IpcChannel&) = delete;

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data);

    WebKitWebView* view_;
    std::string window_label_;
    std::function<void(PageCall)> on_call_;
};

}  // namespace vorn::shell::gtk
