#pragma once

#include <gtk/gtk.h>

#include "shell/plugins/builtins.hpp"

namespace vorn::shell::gtk {

// Native dialogs over the main window, shown without a nested loop: each answers from its
// "response" signal.
class WindowHost final : public ShellHost {
public:
    explicit WindowHost(GtkWindow* window) : window_(window) {}

    void show_open_dialog(const OpenDialogOptions& options,
                          std::function<void(std::vector<std::string>)> chosen) override;
    void show_save_dialog(const SaveDialogOptions& options,
                          std::function<void(std::optional<std::string>)> chosen) override;
    void show_message_dialog(const MessageDialogRequest& request,
                             std::function<void(std::optional<std::size_t>)> pressed) override;
    std::string window_title() override;
    void toggle_maximize() override;

private:
    GtkWindow* window_;
};

}  // namespace vorn::shell::gtk
