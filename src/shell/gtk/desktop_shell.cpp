/*
 * Runs the application's GTK window and the WebKit page inside it. ShellBuilder collects the
 * plugins, state, setup hook and command handler; run then starts the plugins, builds the window
 * and stays in the main loop until the window is destroyed. Calls from the page come in through
 * the IPC channel to route, which holds them until the setup hook has run and then passes them to
 * the router. Arguments of later launches arrive on a watched descriptor and go to the deep links.
 * GTK, WebKit and GLib callbacks carry a raw pointer to the shell, so it must stay at one address
 * while they can fire.
 */
#include "shell/gtk/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "commands/worker_pool.hpp"
#include "platform/data_dirs.hpp"
#include "platform/thread_budget.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_handles.hpp"
#include "shell/gtk/ipc_channel.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/plugins/builtins.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/sql.hpp"

namespace vorn::shell {
namespace {

constexpr std::string_view kAutomationFlag = "--automation";

// An unset variable reads as an empty view. A set one is viewed in place, so the result must not
// be kept across changes to the environment.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Everything that lives as long as the window's loop.
class DesktopShell {
public:
    // links_ and the lambda for sql_ read context_ and not the parameter, which has already been
    // moved from. The lambda copies the identifier and works out the data directory only when it
    // is called.
    DesktopShell(ApplicationContext context, std::shared_ptr<AppState> state, SetupHook setup,
                 ProgramDispatch dispatch)
        : context_(std::move(context)),
          state_(std::move(state)),
          setup_(std::move(setup)),
          dispatch_(std::move(dispatch)),
          links_(deep_link_schemes(context_.config)),
          sql_([identifier = context_.config.identifier] { return app_data_dir(identifier); }) {}
    // Copying is ruled out because callbacks and lambdas hold this object's address.
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Plugins start in registration order; false when this launch handed over and ends.
    std::expected<bool, std::string> start_plugins(std::span<const Plugin> plugins,
                                                   const std::vector<std::string>& arguments);
    std::expected<void, std::string> build(bool automation);
    // Until the window is gone. The page's statements are stopped then, their processes ended;
    // their threads are not waited for.
    int run_loop();

private:
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_close_requested(WebKitWebView*, gpointer window);
    static gboolean on_ready(gpointer data);
    static gboolean on_hand_over(gint, GIOCondition, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

    void route(gtk::PageCall call);

    // Must stay declared before links_ and sql_: members are initialised in declaration order, and
    // both are built from it.
    ApplicationContext context_;
    std::shared_ptr<AppState> state_;
    SetupHook setup_;
    ProgramDispatch dispatch_;
    DeepLinks links_;
    SqlPlugin sql_;
    // Empty unless the single-instance plugin was registered and this launch made the claim.
    std::optional<InstanceListener> instance_;
    // GLib source id of the watch on instance_; 0 means there is none.
    guint hand_over_source_ = 0;

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    gtk::GObjectPtr<WebKitWebContext> web_context_;
    std::unique_ptr<gtk::WindowHost> host_;
    std::unique_ptr<ShellBuiltins> builtins_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<gtk::IpcChannel> ipc_;
    // Turns true once, in on_ready, after the setup hook returns. Until then route queues calls in
    // held_calls_.
    bool set_up_ = false;
    std::deque<gtk::PageCall> held_calls_;
    // Last, so its tasks end before anything they use goes.
    commands::WorkerPool plugin_work_{thread_budget::kPluginCalls};
};

// Registration order matters: with SingleInstance ahead of DeepLink, a launch that hands over
// returns before its arguments reach its own links_. The claim has three outcomes: an error, an
// empty value when the launch was handed over, or a listener to keep.
std::expected<bool, std::string> DesktopShell::start_plugins(
    std::span<const Plugin> plugins, const std::vector<std::string>& arguments) {
    for (Plugin plugin : plugins) {
        if (plugin == Plugin::SingleInstance) {
            auto dir = instance_socket_dir(env("XDG_RUNTIME_DIR"));
            if (!dir) return std::unexpected("single instance: " + dir.error().message());
            auto claim = claim_single_instance(*dir, context_.config.identifier, arguments);
            if (!claim) return std::unexpected("single instance: " + claim.error().message());
            if (!*claim) return false;
            instance_.emplace(std::move(**claim));
        } else if (plugin == Plugin::DeepLink) {
            links_.receive_arguments(arguments);
        }
        // The dialog and SQL plugins need nothing before the window exists.
    }
    return true;
}

// Creates everything that depends on the display, and loads the page only after its scheme,
// navigation rule and IPC channel are in place. On success the callbacks registered here refer to
// this object.
std::expected<void, std::string> DesktopShell::build(bool automation) {
    // gtk_init_check reports a display that cannot be opened, where gtk_init would end the
    // process.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // Needs at least one configured window, which ShellBuilder::run checks. Only the first is
    // used.
    const WindowSettings& settings = context_.config.windows.front();

    web_context_.reset(webkit_web_context_new());
    gtk::register_page_scheme(web_context_.get(), context_.assets);
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
        g_signal_connect(web_context_.get(), "automation-started",
                         gtk::callback(&on_automation_started), this);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
    // One minimum is enough to set the hint; the missing one becomes 0, which leaves that
    // direction without a limit of its own.
    if (settings.min_width || settings.min_height) {
        GdkGeometry hints{};
        hints.min_width = settings.min_width.value_or(0);
        hints.min_height = settings.min_height.value_or(0);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (context_.default_window_icon) {
        const WindowIcon& icon = *context_.default_window_icon;
        // The pixels are constant data that outlives the window; GDK only reads them.
        gtk::GObjectPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                     icon.height, icon.width * 4, nullptr, nullptr));
        // The window takes its own reference, so the local handle may drop its one at the end of
        // the block.
        gtk_window_set_icon(window, pixbuf.get());
    }
    g_signal_connect(window_, "destroy", gtk::callback(&on_destroy), this);

    auto* content = webkit_user_content_manager_new();
    // Whether automation controls the view can only be set while the view is constructed, hence
    // g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager", content,
        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager by now; this gives up the one from
    // its creation.
    g_object_unref(content);
    gtk::refuse_foreign_navigation(view_);
    // The handler gets the window rather than the shell, since destroying the window is all it has
    // to do.
    g_signal_connect(view_, "close", gtk::callback(&on_close_requested), window_);

    host_ = std::make_unique<gtk::WindowHost>(window);
    AppInfo info{context_.config.product_name, context_.config.version, context_.config.identifier,
                 settings.title};
    // Plugin work goes to the pool through try_post with a limit on waiting tasks, and the lambda
    // returns its result so that the builtins learn whether the work was taken.
    builtins_ = std::make_unique<ShellBuiltins>(
        std::move(info), links_, sql_, host_.get(), [this](std::function<void()> work) {
            return plugin_work_.try_post(std::move(work), thread_budget::kPluginCallsWaiting);
        });
    router_ = std::make_unique<Router>(Router{context_.access, dispatch_, *builtins_});
    ipc_ = std::make_unique<gtk::IpcChannel>(
        view_, settings.label, [this](gtk::PageCall call) { route(std::move(call)); });

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // Loaded after the IPC channel exists, so the page's first calls already have a receiver.
    webkit_web_view_load_uri(view_, gtk::page_url(settings.url).c_str());

    // Only a launch that holds the claim has a descriptor to watch.
    if (instance_) hand_over_source_ = g_unix_fd_add(instance_->fd(), G_IO_IN, &on_hand_over, this);
    // Runs on_ready from the main loop, so the setup hook starts after build has returned. The
    // high priority places it ahead of sources of default priority; page calls that still come
    // earlier are held.
    g_idle_add_full(G_PRIORITY_HIGH, &on_ready, this, nullptr);
    return {};
}

// gtk_main returns once on_destroy has asked it to quit. SQL is closed after that, when the loop
// no longer delivers page calls.
int DesktopShell::run_loop() {
    gtk_main();
    sql_.close(std::nullopt);
    return 0;
}

// Before setup is complete a call is stored whole, its reply included, so it can be answered later
// as if it had just arrived.
void DesktopShell::route(gtk::PageCall call) {
    if (!set_up_) {
        held_calls_.push_back(std::move(call));
        return;
    }
    route_invocation(*router_, call.name, std::move(call.args), call.window_label,
                     call.local_origin, call.reply);
}

void DesktopShell::on_destroy(GtkWidget*, gpointer data) {
    // A later launch now starts a window of its own rather than handing over to this process,
    // which is ending.
    auto* self = static_cast<DesktopShell*>(data);
    // The watch has to go before the listener, because on_hand_over dereferences instance_.
    // Exchanging the id for 0 keeps a removed source from being removed again.
    if (self->hand_over_source_ != 0) g_source_remove(std::exchange(self->hand_over_source_, 0));
    self->instance_.reset();
    gtk_main_quit();
}

// Lets the page close its own window. Destroying it emits "destroy", so on_destroy runs and ends
// the loop.
gboolean DesktopShell::on_close_requested(WebKitWebView*, gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(window));
    return TRUE;
}

// Runs the setup hook, then replays the held calls in the order they arrived. It returns
// G_SOURCE_REMOVE, so it happens once.
gboolean DesktopShell::on_ready(gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    AppHandle handle{*self->state_, self->context_.config.identifier};
    self->setup_(handle);
    // Must be set before the queue is drained; otherwise route would put each call back and the
    // loop would never end. It must also follow the hook, so that no call reaches the router
    // before setup is finished.
    self->set_up_ = true;
    while (!self->held_calls_.empty()) {
        // Taken out of the queue before routing, so the queue no longer holds the call while it is
        // handled.
        gtk::PageCall call = std::move(self->held_calls_.front());
        self->held_calls_.pop_front();
        self->route(std::move(call));
    }
    return G_SOURCE_REMOVE;
}

gboolean DesktopShell::on_hand_over(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    // A later launch's arguments reach the deep links and nothing else: the window stays
    // as it is.
    if (auto arguments = self->instance_->accept_arguments())
        self->links_.receive_arguments(*arguments);
    // The watch is kept even when accepting the arguments failed, so one bad hand-over does not
    // stop later launches from being heard.
    return G_SOURCE_CONTINUE;
}

// Tells the automation session the product's name and version, then answers its requests for a
// view. The version comes from the parsed package information because WebKit wants three numbers;
// pre-release and build parts are left out.
void DesktopShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                         gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.config.product_name.c_str());
    const SemanticVersion& version = self->context_.package_info.version;
    webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                        static_cast<guint64>(version.minor),
                                        static_cast<guint64>(version.patch));
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the information.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", gtk::callback(&on_create_web_view), data);
}

// Hands over the window's existing view instead of creating one, so automation drives the same
// page a user would see. That view was built as controlled by automation under the same flag.
WebKitWebView* DesktopShell::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<DesktopShell*>(data)->view_;
}

}  // namespace

// Order is kept, and start_plugins follows it.
ShellBuilder& ShellBuilder::plugin(Plugin plugin) {
    plugins_.push_back(plugin);
    return *this;
}

ShellBuilder& ShellBuilder::manage(std::shared_ptr<AppState> state) {
    state_ = std::move(state);
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(ProgramDispatch dispatch) {
    dispatch_ = std::move(dispatch);
    return *this;
}

// Moves the state, hook and handler out of the builder, so a second run on the same builder fails
// the check for them. Errors come back as text; a launch that handed over returns status 0 without
// opening a window.
std::expected<int, std::string> ShellBuilder::run(ApplicationContext context,
                                                  std::vector<std::string> arguments) {
    if (context.config.windows.empty()) return std::unexpected("no window configured");
    if (!state_ || !setup_ || !dispatch_)
        return std::unexpected("state, setup hook and command handler are required");
    const bool automation = std::ranges::find(arguments, kAutomationFlag) != arguments.end();

    // Lives on the heap so that its address stays fixed for the callbacks and so that it can be
    // left alive on purpose after the loop.
    auto shell = std::make_unique<DesktopShell>(std::move(context), std::move(state_),
                                                std::move(setup_), std::move(dispatch_));
    auto first = shell->start_plugins(plugins_, arguments);
    if (!first) return std::unexpected(first.error());
    if (!*first) return 0;
    // If building fails, the unique_ptr destroys the shell on return; only a finished loop reaches
    // the release below.
    if (auto built = shell->build(automation); !built) return std::unexpected(built.error());
    const int status = shell->run_loop();
    // A thread of the page's plugin may still be inside one step of a statement, using the
    // shell; the caller ends the process without waiting for it.
    (void)shell.release();
    return status;
}

}  // namespace vorn::shell
