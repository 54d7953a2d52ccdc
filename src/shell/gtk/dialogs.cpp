/*
 * Shows GTK's file and message dialogs and hands each outcome to a callback once the user
 * responds. A show method builds the dialog, moves its callback into a heap Pending tied to the
 * "response" connection, and returns with the dialog still open. The response handler later turns
 * GTK's response code into paths or a button index, destroys the dialog and then calls back. Open
 * and save share one handler, so a save wraps its callback to take a list of paths.
 */
#include "shell/gtk/dialogs.hpp"

#include <filesystem>
#include <system_error>

#include "shell/gtk/gtk_handles.hpp"

namespace vorn::shell::gtk {
namespace {

// Carries a callback through GTK's untyped data pointer. The signal connection owns it:
// free_pending deletes it when the closure goes away, so the response handlers must not.
template <class Done>
struct Pending {
    Done done;
};

template <class Done>
void free_pending(gpointer data, GClosure* /*closure*/) {
    delete static_cast<Pending<Done>*>(data);
}

// Answers an accepted dialog with its paths and any other response, such as Cancel or closing the
// window, with an empty list. Done must be callable with a vector of strings.
template <class Done>
void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending<Done>*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item != nullptr; item = item->next) {
            // The string is copied here, because the list and its g_malloc'd names are both freed
            // after the loop.
            paths.emplace_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(files, g_free);
    }
    // Moved to the stack first: destroying the dialog drops the connection that owns `pending`.
    // The callback then runs with the dialog already gone, so it may open another one.
    Done done = std::move(pending->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done(std::move(paths));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    using Done = std::function<void(std::optional<std::size_t>)>;
    auto* pending = static_cast<Pending<Done>*>(data);
    Done done = std::move(pending->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Button ids are their indexes, so pressing the second button gives 1. GTK's own responses are
    // negative, such as GTK_RESPONSE_DELETE_EVENT when the dialog is closed, and become nullopt.
    done(response >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(response))
                       : std::nullopt);
}

// Preselects a folder or file; a missing or empty path leaves GTK's own choice. When saving,
// "/data/report.txt" that is no directory opens "/data" with "report.txt" typed in as the name.
void start_at(GtkFileChooser* chooser, const std::optional<std::string>& default_path,
              bool saving) {
    if (!default_path || default_path->empty()) return;
    std::error_code ec;
    const std::filesystem::path path(*default_path);
    // The error_code overload does not throw; a path that cannot be examined counts as not a
    // directory.
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (saving) {
        // A bare "report.txt" has no parent, so the folder stays as it is and just the name is
        // filled in.
        if (path.has_parent_path())
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

// Button labels are shown literally: an underscore is not a mnemonic here.
std::string literal_label(const std::string& label) {
    std::string out;
    for (char c : label) {
        // GTK reads a doubled underscore as one literal character, so "save_as" becomes "save__as"
        // and shows as "save_as".
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

}  // namespace

void WindowHost::show_open_dialog(const OpenDialogOptions& options,
                                  std::function<void(std::vector<std::string>)> chosen) {
    const bool folders = options.directory;
    std::string title = options.title.value_or(folders ? "Select Folder" : "Open File");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), window_,
        folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, folders ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
    // Paths are answered as file names, so the choice is limited to files that have a local one.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    start_at(chooser, options.default_path, false);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

    using Done = std::function<void(std::vector<std::string>)>;
    g_signal_connect_data(dialog, "response", callback(&on_file_response<Done>),
                          new Pending<Done>{std::move(chosen)}, &free_pending<Done>,
                          GConnectFlags{});
    gtk_widget_show(dialog);
}

void WindowHost::show_save_dialog(const SaveDialogOptions& options,
                                  std::function<void(std::optional<std::string>)> chosen) {
    std::string title = options.title.value_or("Save File");
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before an existing file is accepted, so the accept response arrives after the user
    // has agreed to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    start_at(chooser, options.default_path, true);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

    using Done = std::function<void(std::vector<std::string>)>;
    // Fits the shared file handler: its empty list becomes nullopt, otherwise the first path is
    // the answer.
    Done adapt = [chosen = std::move(chosen)](std::vector<std::string> paths) {
        chosen(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
    };
    g_signal_connect_data(dialog, "response", callback(&on_file_response<Done>),
                          new Pending<Done>{std::move(adapt)}, &free_pending<Done>,
                          GConnectFlags{});
    gtk_widget_show(dialog);
}

void WindowHost::show_message_dialog(const MessageDialogRequest& request,
                                     std::function<void(std::optional<std::size_t>)> pressed) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (request.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
    if (request.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
    // The message is passed as an argument to "%s", not as the format itself, so a percent sign in
    // it is shown as written.
    GtkWidget* dialog = gtk_message_dialog_new(
        window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    // The index doubles as the response id, which is how on_message_response tells which button
    // was pressed.
    for (std::size_t i = 0; i < request.buttons.buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              literal_label(request.buttons.buttons[i].label).c_str(),
                              static_cast<gint>(i));
    }

    using Done = std::function<void(std::optional<std::size_t>)>;
    g_signal_connect_data(dialog, "response", callback(&on_message_response),
                          new Pending<Done>{std::move(pressed)}, &free_pending<Done>,
                          GConnectFlags{});
    gtk_widget_show(dialog);
}

std::string WindowHost::window_title() {
    // GTK answers null while no title is set, and a std::string cannot be built from null.
    const char* title = gtk_window_get_title(window_);
    return title != nullptr ? title : "";
}

void WindowHost::toggle_maximize() {
    if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
    } else {
        gtk_window_maximize(window_);
    }
}

}  // namespace vorn::shell::gtk
