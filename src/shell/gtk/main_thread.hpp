#pragma once

#include <functional>

namespace vorn::shell::gtk {

// Runs `work` on the thread that iterates the default main context, from any thread, and
// never at once on the caller: g_main_context_invoke would run it right away on a worker
// whenever the loop is not running, as at shutdown, and WebKit must not be touched there.
void on_main_thread(std::function<void()> work);

}  // namespace vorn::shell::gtk
