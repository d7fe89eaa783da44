// trevanik: parses the command line, loads config.json, builds the bus, the logger, the status
// window and the services, runs the main loop and shuts everything down in order.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/logger/logger.h"
#include "base/console.h"
#include "base/context.h"
#include "base/gotime.h"
#include "base/os_error.h"
#include "main/app.h"
#include "main/flags.h"
#include "main/instance_lock.h"
#include "main/runtime_folder.h"
#include "main/wiring.h"
#include "platform/linux/audio/user_server.h"
#include "platform/linux/signals/signals.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "sorvane/pkg/driver/microphone/microphone.h"
#include "sorvane/tasks.h"

namespace {

using namespace trevanik;

void printErr(const std::string& text) {
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    writeConsoleLine(Stream::Err, line);
}

// Ends the process at once: service threads may still be cleaning up, and nothing they touch may
// be torn down under them. Every line has already been written with its own write. The run's
// runtime folder (none: the environment named one) goes first.
[[noreturn]] void endProcess(int code, main::RuntimeFolder* runtime) {
    if (runtime != nullptr) runtime->remove();
    std::fflush(nullptr);
    ::_exit(code);
}

// Qt and the sound server's client library keep their runtime files in the folder that
// XDG_RUNTIME_DIR names; without one they make folders of their own in the temporary folder and
// the home, which outlive the run. The user's sound server is found before this.
std::unique_ptr<main::RuntimeFolder> provideRuntimeFolder() {
    std::error_code ec;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    Result<std::unique_ptr<main::RuntimeFolder>> made =
        ec ? Result<std::unique_ptr<main::RuntimeFolder>>(
                 Error("find the temporary folder: " + osErrorText(ec.value())))
           : main::RuntimeFolder::provide(temporary);
    if (made) return std::move(made).value();
    writeConsoleLine(Stream::Err, fmt::format("[{}] WARN [main]: No runtime folder of its own; "
                                              "libraries may leave files behind. error={}",
                                              formatClock(GoTime::now()), made.error().text()));
    return nullptr;
}

// Every browser connection holds a few descriptors; the usual soft limit of 1024 would cap the
// console at a few hundred browsers although the hard limit allows far more.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int run(int argc, char** argv, main::RuntimeFolder* runtime) {
    const std::string program = argc > 0 ? argv[0] : "trevanik";
    main::Flags flags =
        main::parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    switch (flags.outcome) {
        case main::Flags::Outcome::Help: printErr(main::usageText(program)); return 0;
        case main::Flags::Outcome::Error:
            printErr(flags.message + "\n" + main::usageText(program));
            return 2;
        case main::Flags::Outcome::Run: break;
    }
    if (flags.listDevices) {
        main::showAllDevices();
        return 0;
    }

    ContextPtr root = Context::background();
    const bool blocked = platform::signals::blockShutdownSignals();
    auto signals = std::make_unique<platform::signals::SignalWatcher>([root](int signo) {
        writeConsoleLine(
            Stream::Err,
            fmt::format("[{}] INFO [main]: Signal {} received. Shutting down...",
                        formatClock(GoTime::now()), platform::signals::signalName(signo)));
        root->cancel();
    });
    if (!blocked || !signals->ok()) {
        // Without the watcher a blocked Ctrl+C would be lost: leave the default action in place.
        platform::signals::unblockShutdownSignals();
        writeConsoleLine(Stream::Err, fmt::format("[{}] WARN [main]: Signals cannot be watched; "
                                                  "an interrupt ends the program at once.",
                                                  formatClock(GoTime::now())));
    }

    Result<config::Config> loaded = config::NewConfig();
    if (!loaded.ok()) {
        writeConsoleLine(Stream::Err,
                         fmt::format("[{}] CRITICAL [main]: Failed to load config: {}",
                                     formatClock(GoTime::now()), loaded.error().text()));
        return 1;
    }
    // Lives until the process ends: services keep references into it.
    auto cfg = std::make_shared<config::Config>(std::move(loaded.value()));

    // Before anything of the run touches OBS, a file or a folder. The console alone hears why a
    // start is refused: the log file is the running trevanik's.
    const auto claimed = main::claimInstance(
        cfg->Paths.Schedule,
        *logger::Logger::NewLogger({}, logger::Level::Debug, logger::Level::Debug,
                                   logger::Level::Debug, "")
             ->WithModule("main"));
    if (!claimed) return 1;

    auto bus = eventbus::EventBus::New();
    main::StatusWindowHook window = main::buildStatusWindow(root, bus);
    auto log =
        logger::Logger::NewLogger(window.addLogMessage, logger::Level::Debug, logger::Level::Debug,
                                  logger::Level::Debug, cfg->Paths.LogFile);
    auto mainLog = log->WithModule("main");

    Result<std::vector<main::Service>> services =
        main::buildServices(root, log, mainLog, *cfg, *bus, claimed->schedule);
    if (!services.ok()) endProcess(1, runtime);

    main::App::Parts parts{root, log, mainLog, bus, std::move(services.value()), window.run};
    // The peers' RTP writers and RTCP readers end once the web server has unbound them and the
    // media source has closed the devices.
    parts.waitForCaptureTasks = sorvane::WaitForTasks;
    auto app = std::make_unique<main::App>(std::move(parts));
    // Losing the display ends the program as closing the window does, but with code 1: it ended on
    // a failure that the operator did not ask for, and a supervisor must see that. Qt ends the
    // process when this returns, so it never does.
    window.onDisplayLost(log, [&app, runtime] {
        app->ShutDown();
        endProcess(1, runtime);
    });
    app->Run();
    endProcess(0, runtime);
}

}  // namespace

int main(int argc, char** argv) {
    // Console and log writes to a closed pipe must fail as errors, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    // Where the user's sound server is, found as any other client of the user's finds it: the
    // runtime folder below changes where the sound server's client library would look.
    const std::string soundServer = platform::audio::userServerWithoutRuntimeFolder();
    // Before any thread starts (it sets the environment) and any library looks for it.
    const std::unique_ptr<main::RuntimeFolder> runtime = provideRuntimeFolder();
    // The capture drivers register the devices present now, before anything else runs.
    sorvane::driver::camera::Initialize();
    sorvane::driver::microphone::Initialize(sorvane::driver::GetManager(), soundServer);
    return run(argc, argv, runtime.get());
}
