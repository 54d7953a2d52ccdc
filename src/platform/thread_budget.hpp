#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

// How many threads the program runs, all in one place, and what may wait for them. Past each
// thread figure a command waits for a thread of its kind to come free, and a call whose helpers
// are all taken or refused shares its work among the threads it has, down to its own alone.
// What waits is bounded too: past that bound a call of the page is refused at once, since each
// holds what the page sent until it runs.
namespace vorn::thread_budget {

// Commands that touch only local state: the session, the settings, the store, save folders.
// They have threads of their own, so that they never wait behind a call to the server.
inline constexpr std::size_t kLocalCommands = 8;
// Commands that are one call to the server each and may wait out its time limit.
inline constexpr std::size_t kServerCalls = 16;
// Syncs of titles: each holds a save's archive in memory and starts helpers of its own. A sync
// waiting for its save's turn holds no thread, and a transfer that moves nothing for a minute
// ends, so no save keeps other titles from these for good.
inline constexpr std::size_t kSyncs = 4;
// The shell's plugin commands that block, such as the page's SQL.
inline constexpr std::size_t kPluginCalls = 2;
// Plugin commands that may wait for those threads.
inline constexpr std::size_t kPluginCallsWaiting = 16;
// What the commands of one kind that wait, for a thread or for their save's turn, may hold: the
// text of their arguments and, for each, kWaitingCallBytes for the call itself. The page's own
// calls hold a few hundred bytes each, so over a thousand may wait; no single message (1 MiB at
// most) is refused while nothing else waits; and whatever the page sends, the three kinds'
// waiting calls hold no more than a few MiB.
inline constexpr std::size_t kCommandBytesWaiting = 2 * 1024 * 1024;
inline constexpr std::size_t kWaitingCallBytes = 1024;

// Helpers that one pack, unpack or download may start beside its own thread, never more than
// the machine has cores less one. Beyond this, more threads mostly queue behind each other in
// the kernel. A download's helpers are its hasher and then, as far as the cores allow, its
// page faulters.
inline constexpr unsigned kHelpersPerCall = 7;
// More page faulters than this wait on each other in the host.
inline constexpr unsigned kPageFaulters = 4;
inline constexpr unsigned kDownloadHashers = 1;
static_assert(kPageFaulters + kDownloadHashers <= kHelpersPerCall);

// The helpers one call may start on a machine of `cores` cores.
constexpr unsigned helpers_per_call(unsigned cores) {
    return cores <= 1 ? 0 : std::min(cores - 1, kHelpersPerCall);
}

// Never less than one, also where the system cannot tell.
inline unsigned machine_cores() {
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// So at most 8 + 16 + 4 * (1 + 7) + 2 = 58 threads of the program's own run at once, beside the
// window's, fewer on a machine of fewer than 8 cores, and only 4 syncs hold archives in memory.

}  // namespace vorn::thread_budget
