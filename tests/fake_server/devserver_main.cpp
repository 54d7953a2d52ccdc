// vorn-devserver: the reference save-sync server as a program, for local use and for tests
// that drive the real client.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server/fake_server.hpp"

namespace {

// The default port and host repeat the values in Options, and "Four" repeats kFreshCodes, so they
// have to change together.
constexpr std::string_view kUsage =
    "usage: vorn-devserver [--port N] [--host ADDRESS] [--code CODE]...\n"
    "\n"
    "Serves the save-sync API with in-memory state until interrupted.\n"
    "\n"
    "  --port N        port to listen on (default 8000; 0 picks a free one)\n"
    "  --host ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --code CODE     accept this pairing code as well (repeatable)\n"
    "  --help          show this text\n"
    "\n"
    "Four fresh random pairing codes are printed at start, so that more than one PC can\n"
    "pair; each code pairs one device.\n"
    "SIGUSR1 revokes the token of every device paired so far.\n";

constexpr int kFreshCodes = 4;

struct Options {
    int port = 8000;
    std::string host = "127.0.0.1";
    std::vector<std::string> codes;
};

// Accepts decimal digits only, from 0 to 65535, and leaves port untouched on failure. The
// five-character limit keeps value at 99999 or less, so it cannot overflow; 65536 passes that
// limit and is refused by the range check.
bool parse_port(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool has_value = i + 1 < args.size();
        // Help ends the program at once, so arguments after it are not checked.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Each option that takes a value also steps past it. A missing or unusable value falls
        // through to the last branch, which names the option rather than the value.
        if (arg == "--port" && has_value && parse_port(args[i + 1], options.port)) {
            ++i;
        } else if (arg == "--host" && has_value) {
            options.host = args[++i];
        } else if (arg == "--code" && has_value && !args[i + 1].empty()) {
            options.codes.emplace_back(args[++i]);
        } else {
            std::cerr << "vorn-devserver: unexpected argument: " << arg << "\n\n" << kUsage;
            return 2;
        }
    }

    // Blocked before any server thread starts, so only sigwait below receives them.
    sigset_t handled_signals;
    sigemptyset(&handled_signals);
    sigaddset(&handled_signals, SIGINT);
    sigaddset(&handled_signals, SIGTERM);
    sigaddset(&handled_signals, SIGUSR1);
    // New threads inherit this mask. A server thread with SIGUSR1 unblocked could take the signal,
    // and its default action would end the process.
    pthread_sigmask(SIG_BLOCK, &handled_signals, nullptr);

    vorn::fake_server::FakeServer server;
    if (!server.start(options.host, options.port)) {
        std::cerr << "vorn-devserver: cannot listen on " << options.host << ":" << options.port
                  << "\n";
        return 1;
    }
    for (const std::string& extra : options.codes)
        server.service().add_pairing_code(extra);
    std::vector<std::string> fresh;
    // Passing no code makes the service choose one and return it.
    for (int i = 0; i < kFreshCodes; ++i)
        fresh.push_back(server.service().add_pairing_code(std::nullopt));

    // The address comes from the server rather than the options, so with --port 0 it shows the
    // port actually bound.
    std::cout << "vorn-devserver listening on " << server.base_url() << "\n";
    for (const std::string& code : fresh)
        std::cout << "pairing code: " << code << "\n";
    for (const std::string& extra : options.codes)
        std::cout << "pairing code: " << extra << "\n";
    // Output to a pipe is buffered, and the program now blocks in sigwait, so without this flush a
    // parent process would wait for the codes in vain.
    std::cout.flush();

    int received = 0;
    // SIGUSR1 revokes the tokens and waits again; SIGINT, SIGTERM or a failing sigwait leaves the
    // loop for an orderly stop.
    while (sigwait(&handled_signals, &received) == 0 && received == SIGUSR1) {
        server.service().revoke_all_tokens();
        std::cout << "revoked every device token" << std::endl;
    }
    server.stop();
    return 0;
}
