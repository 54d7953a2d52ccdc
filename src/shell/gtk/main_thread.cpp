/*
 * Queues a function on GLib's default main context: a heap copy travels with an idle source, runs
 * once, and is deleted when GLib destroys the source.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace vorn::shell::gtk {
namespace {

gboolean run_work(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void on_main_thread(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_work, new std::function<void()>(std::move(work)),
                    &free_work);
}

}  // namespace vorn::shell::gtk
