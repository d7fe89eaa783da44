/*
 * Builds the end-to-end environment: Xvfb on display :99, a generated test media file, OBS with a
 * HOME of its own plus the probe connected to it, and trevanik instances each in its own folder.
 * Each child starts from options made by rigProcess and logs into out_. The destructor stops the
 * trevanik instances, drops the probe, then stops OBS; display_ is destroyed last, as the member
 * declared earliest of the processes. waitUntil retries a Status check until it passes or time
 * runs out.
 */
#include "tests/e2e/rig.h"

#include <csignal>

#include <fmt/format.h>

#include "tests/support/wait/poll_until.h"

namespace trevanik::e2e {

namespace {

// startDisplay's socket name "X99" must agree with this display number.
constexpr const char* kDisplay = ":99";

// The rig's processes each have a session of their own, so that the rig signals the whole group
// and a terminal's signals never reach it, and append their output to a log.
testing::ChildOptions rigProcess(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                 const std::filesystem::path& log,
                                 std::vector<std::string> setEnv = {},
                                 std::vector<std::string> unsetEnv = {}) {
    testing::ChildOptions options;
    options.argv = std::move(argv);
    options.cwd = cwd;
    options.setEnv = std::move(setEnv);
    options.unsetEnv = std::move(unsetEnv);
    options.out = testing::ChildOutput::toFile(log, true);
    options.err = testing::ChildOutput::likeStandardOutput();
    options.newSession = true;
    return options;
}

}  // namespace

Status waitUntil(std::chrono::milliseconds limit, const std::string& what,
                 const std::function<Status()>& check, std::chrono::milliseconds pause) {
    Status last;
    // last keeps the most recent answer, so a timeout reports why the final attempt failed.
    if (testing::pollFor([&] { return (last = check()).ok(); }, limit, pause)) return last;
    // A limit of 10000 ms reads "10.0 s".
    return Error::wrap(fmt::format("{} not within {:.1f} s", what, limit.count() / 1000.0),
                       last.error());
}

Rig::Rig(std::filesystem::path trevanik, std::filesystem::path out, std::string obsPassword)
    : trevanik_(std::move(trevanik)),
      out_(std::move(out)),
      obsPassword_(std::move(obsPassword)),
      obsHome_(out_ / "obs-home") {}

Rig::~Rig() {
    // trevanik instances go first, while OBS and the display they use still run.
    for (auto& t : trevaniks_) t->stop(SIGINT, std::chrono::seconds(5));
    trevaniks_.clear();
    // Dropping the probe closes its connection and joins its recorder thread before OBS is
    // stopped.
    probe_.reset();
    if (obsProcess_) obsProcess_->stop(SIGINT, std::chrono::seconds(10));
}

Status Rig::startDisplay() {
    auto x = Process::start(
        rigProcess({"Xvfb", kDisplay, "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, out_,
                   out_ / "xvfb.log"));
    if (!x) return x.error();
    display_ = std::move(x.value());
    // Xvfb's socket for display 99; its existence is taken as the server being ready.
    std::filesystem::path socket = std::filesystem::path("/tmp/.X11-unix") / "X99";
    return waitUntil(std::chrono::seconds(10), "X server listening", [&]() -> Status {
        // Checking the process first makes a crashed Xvfb fail at once rather than after 10 s.
        if (!display_->running()) return Error("Xvfb ended; see xvfb.log");
        if (!std::filesystem::exists(socket)) return Error("no " + socket.string() + " yet");
        return Status::success();
    });
}

Result<std::filesystem::path> Rig::makeMediaFile() {
    // A fixed name; -y overwrites it on each call.
    std::filesystem::path file = out_ / "bars.mp4";
    auto ffmpeg = Process::start(rigProcess({"ffmpeg",
                                             "-nostdin",
                                             "-y",
                                             "-loglevel",
                                             "error",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "testsrc2=size=640x360:rate=30",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=frequency=440",
                                             "-t",
                                             "6",
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "ultrafast",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-c:a",
                                             "aac",
                                             file.string()},
                                            out_, out_ / "ffmpeg.log"));
    if (!ffmpeg) return ffmpeg.error();
    // The code is read through shellCode, after up to 60 s; anything other than zero fails.
    if (testing::shellCode((*ffmpeg)->waitExit(std::chrono::seconds(60))) != 0) {
        return Error("ffmpeg could not make the media file; see ffmpeg.log");
    }
    return file;
}

Status Rig::startObs() {
    // Settings are written only when global.ini is absent, so a restarted OBS keeps the
    // configuration it saved.
    if (!std::filesystem::exists(obsHome_ / ".config" / "obs-studio" / "global.ini")) {
        auto st = writeObsSettings(obsHome_, kObsPort, obsPassword_, kCanvasWidth, kCanvasHeight);
        if (!st) return st;
    }
    auto obs =
        Process::start(rigProcess({"obs", "--minimize-to-tray", "--multi"}, out_, out_ / "obs.log",
                                  {"HOME=" + obsHome_.string(), std::string("DISPLAY=") + kDisplay,
                                   "LIBGL_ALWAYS_SOFTWARE=1"},
                                  {"QT_QPA_PLATFORM"}));
    if (!obs) return obs.error();
    obsProcess_ = std::move(obs.value());
    // Up to 30 s, because OBS listens only some time after it starts.
    auto probe = ObsProbe::connect(kObsPort, obsPassword_, std::chrono::seconds(30));
    if (!probe) return probe.error();
    probe_ = std::move(probe.value());
    return Status::success();
}

Status Rig::stopObs() {
    // The probe goes before OBS is interrupted, so its connection does not outlive the server.
    probe_.reset();
    if (!obsProcess_) return Status::success();
    obsProcess_->signalGroup(SIGINT);
    auto ended = obsProcess_->waitExit(std::chrono::seconds(20));
    // Released even when OBS did not end, leaving cleanup to the process object.
    obsProcess_.reset();
    if (!ended) return Error("OBS did not end within 20 s of an interrupt");
    return Status::success();
}

Status Rig::forgetObsScenes() {
    std::error_code ec;
    // remove_all on a missing folder reports no error, so forgetting twice succeeds.
    std::filesystem::remove_all(obsHome_ / ".config" / "obs-studio" / "basic" / "scenes", ec);
    if (ec) return Error("failed to remove OBS's scene collections: " + ec.message());
    return Status::success();
}

Result<Process*> Rig::startTrevanik(const std::string& name, const TrevanikSettings& settings,
                                    const nlohmann::ordered_json* schedule) {
    std::filesystem::path dir = trevanikDir(name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("failed to create " + dir.string() + ": " + ec.message());
    // config.json is rewritten on each start; schedule.json only when given, so an earlier one in
    // the folder stays otherwise.
    if (auto st = writeTextFile(dir / "config.json", configDocument(settings).dump(2)); !st) {
        return st.error();
    }
    if (schedule) {
        if (auto st = writeTextFile(dir / "schedule.json", schedule->dump(2)); !st) {
            return st.error();
        }
    }
    // No display for trevanik: its status window renders offscreen.
    auto t =
        Process::start(rigProcess({trevanik_.string()}, dir, out_ / (name + ".log"),
                                  {"QT_QPA_PLATFORM=offscreen"}, {"DISPLAY", "WAYLAND_DISPLAY"}));
    if (!t) return t.error();
    trevaniks_.push_back(std::move(t.value()));
    // The pointer stays owned by trevaniks_ and is valid until the Rig is destroyed.
    return trevaniks_.back().get();
}

}  // namespace trevanik::e2e
