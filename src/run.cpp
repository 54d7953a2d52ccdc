/*
 * Assembles the desktop program and decides how its process ends. The state and the command
 * threads are created first, then wired into the shell builder; the configuration is built on a
 * separate thread with a larger stack and handed to the shell's loop. Start-up failures go through
 * one function that prints the reason and exits with a fixed status. Both endings skip destructors
 * and exit handlers, so nothing may count on those to save data.
 */
#include "run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "app/app_state.hpp"
#include "commands/sync_commands.hpp"
#include "platform/data_dirs.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace vorn {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal_stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // _Exit need not flush stdio buffers, so the open output streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(kFatalStatus);
}

// Shared between the starting thread and the builder thread without a lock: the starter touches it
// only before the thread is created and after it is joined.
struct ConfigJob {
    shell::EmbeddedAssets assets;
    std::optional<ApplicationContext> context;
};

void* build_config(void* data) {
    auto* job = static_cast<ConfigJob*>(data);
    // Its failure, thrown or answered, ends the process the one way.
    try {
        auto context = build_application_context(std::move(job->assets));
        if (!context) {
            fatal_stop("building the application configuration failed: " + context.error());
        }
        // fatal_stop does not return, so a context is present here.
        job->context = std::move(*context);
    } catch (const std::exception& e) {
        fatal_stop(std::string("building the application configuration failed: ") + e.what());
    } catch (...) {
        // An exception that left a thread's start function would end in std::terminate, without
        // the message and status used here.
        fatal_stop("building the application configuration failed");
    }
    return nullptr;
}

ApplicationContext build_config_on_own_thread(shell::EmbeddedAssets assets) {
    ConfigJob job{std::move(assets), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConfigThreadStack);
    pthread_t thread{};
    // `job` lives on this function's stack; the join below keeps it alive for as long as the
    // thread uses it. std::thread offers no way to set the stack size.
    const int created = pthread_create(&thread, &attributes, &build_config, &job);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number and does not set errno, so the message is made from
    // `created`.
    if (created != 0)
        fatal_stop(std::string("unable to create thread with 8MiB stack: ") +
                   std::generic_category().message(created));
    pthread_join(thread, nullptr);
    // A failed build has already ended the process, so after the join the context is set.
    return std::move(*job.context);
}

int run_shell(int argc, char** argv, std::shared_ptr<AppState>& state,
              commands::CommandThreads& threads) {
    shell::ShellBuilder builder;
    builder.plugin(shell::Plugin::SingleInstance)
        .plugin(shell::Plugin::DeepLink)
        .plugin(shell::Plugin::Dialog)
        .plugin(shell::Plugin::Sql);
    builder.manage(state);
    builder.setup([&threads](shell::AppHandle& app) {
        // The state gets its paths before stopped pulls are resolved with it; when that fails the
        // process ends and the second step is not reached.
        setup_app(app);
        commands::resolve_stopped_pulls_at_start(app.state,
                                                 threads.of(commands::CommandLane::Sync));
    });
    // The handler holds plain references to the state and the threads. Both belong to `run`, which
    // does not leave its scope before the process exits.
    builder.invoke_handler(command_dispatch(*state, threads));

    shell::EmbeddedAssets assets = shell::embedded_web_assets();
    ApplicationContext context = build_config_on_own_thread(std::move(assets));

    auto status = builder.run(std::move(context), std::vector<std::string>(argv, argv + argc));
    if (!status) fatal_stop("error while running the application: " + status.error());
    return *status;
}

}  // namespace

void setup_app(shell::AppHandle& app) {
    auto data_dir = app_data_dir(app.identifier);
    // A missing data directory and a failed initialisation end up in one result, so both stop the
    // process with the same prefix.
    Result<void> ready = data_dir ? init_paths(app.state, *data_dir) : fail(data_dir.error());
    if (!ready) fatal_stop("init paths: " + ready.error().debug());
}

void run(int argc, char** argv) {
    auto state = std::make_shared<AppState>(VORN_DEFAULT_BASE_URL);
    commands::CommandThreads threads;
    const int status = run_shell(argc, argv, state, threads);
    // Every change was written when it was made; command tasks still waiting on the network
    // must not keep the process alive once the window is gone.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace vorn
