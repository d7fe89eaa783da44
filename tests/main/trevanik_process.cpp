/*
 * Runs the real program as a child in a temporary folder, with a config.json written there that
 * gives it a port taken from freePort. Its output goes to output.txt, and output, count, waitFor
 * and the checks built on them read that file again on each call. stop, waitExit and kill set
 * stopped_, so the destructor stops only a run nobody ended. restart requires stopped_ and
 * launches again with the same environment and folder.
 */
#include "tests/main/trevanik_process.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/child_process/free_port.h"
#include "tests/support/wait/poll_until.h"

#if defined(__SANITIZE_THREAD__)
// tests/support/tsan/libpulse_suppressions.cpp, in every program that uses this file.
extern "C" const char* __tsan_default_suppressions();
#endif

namespace trevanik::testing {

namespace {

using namespace std::chrono_literals;
using webserver::testing::RawConn;

constexpr auto kLimit = 20s;
constexpr auto kAnswer = 5s;

}  // namespace

// With programs = 2 this gives two entries, ids "p0" and "p1", joined by one comma; with 0 the
// schedule array is empty.
std::string scheduleDocument(int programs) {
    std::string doc = R"({"version":"1.0","scheduleName":"main","schedule":[)";
    for (int i = 0; i < programs; ++i) {
        doc +=
            (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) +
            R"(","title":"Programme with a title","enabled":true,)"
            R"("source":{"name":"n","inputKind":"ffmpeg_source","uri":"/srv/media/film.mp4"},)"
            R"("timing":{"start":"2026-01-05T07:00:00+01:00","end":"2026-01-05T09:00:00+01:00"}})";
    }
    return doc + "]}";
}

TrevanikProcess::TrevanikProcess(const std::string& webSettings, const std::string& schedule,
                                 std::vector<std::string> environment, const std::string& settings)
    : environment_(std::move(environment)), port_(static_cast<unsigned short>(freePort())) {
    // The port is written as a JSON string; webSettings goes inside "webServer" after it and
    // settings at the top level, so both empty give {"obs": {...}, "webServer": {"port": "N"}}.
    std::ofstream(dir_ / "config.json")
        << R"({"obs": {"scheduleScene": "A", "scheduleSceneAux": "B"}, "webServer": {"port": ")"
        << port_ << '"' << (webSettings.empty() ? "" : ", " + webSettings) << "}"
        << (settings.empty() ? "" : ", " + settings) << "}";
    // With no schedule, no schedule.json is written.
    if (!schedule.empty()) std::ofstream(dir_ / "schedule.json") << schedule;
    launch();
}

void TrevanikProcess::launch() {
    ChildOptions options;
    options.argv = {TREVANIK_BINARY};
    options.cwd = dir_.path();
    // An entry without '=', such as "XDG_RUNTIME_DIR", removes that variable; one such as
    // "HOME=/x" sets it.
    for (const auto& entry : environment_) {
        (entry.find('=') == std::string::npos ? options.unsetEnv : options.setEnv).push_back(entry);
    }
    options.out = ChildOutput::toFile(dir_ / "output.txt");
    options.err = ChildOutput::likeStandardOutput();
#if defined(__SANITIZE_THREAD__)
    // Built with ThreadSanitizer, the program reports what it cannot see into: libpulse, which
    // makes its audio context at start. It gets the suppressions of the test programs that make
    // one.
    const auto suppressions = dir_ / "tsan_suppressions.txt";
    std::ofstream(suppressions) << __tsan_default_suppressions();
    const char* given = std::getenv("TSAN_OPTIONS");
    // Any TSAN_OPTIONS the test itself got are kept, and the suppressions file is added after
    // them.
    options.setEnv.push_back("TSAN_OPTIONS=" + std::string(given ? given : "") +
                             " suppressions=" + suppressions.string());
#endif
    auto child = ChildProcess::start(options);
    // A failed start throws, so the constructor and restart throw too.
    if (!child) throw std::runtime_error(child.error().text());
    child_ = std::move(child.value());
}

TrevanikProcess::~TrevanikProcess() {
    // Stops the child here only if none of stop, waitExit or kill has already ended it.
    if (!stopped_) stop();
}

std::string TrevanikProcess::output() const {
    return readFile(dir_ / "output.txt");
}

std::size_t TrevanikProcess::count(const std::string& text) const {
    const std::string out = output();
    std::size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

bool TrevanikProcess::waitFor(const std::string& text, std::size_t times) const {
    return pollFor([&] { return count(text) >= times; }, kLimit);
}

bool TrevanikProcess::watchesSchedule() const {
    return waitFor("Watching schedule file for changes");
}

std::string TrevanikProcess::get(const std::string& from) const {
    RawConn c(port_, from);
    if (!c.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")) return "";
    const std::string answer = c.readUntil("\r\n\r\n", kAnswer);
    // Keeps only the first line of the headers, such as "HTTP/1.1 200 OK".
    return answer.substr(0, answer.find("\r\n"));
}

bool TrevanikProcess::serves(const std::string& from) const {
    // Until the listener opens, or sees sockets close.
    return pollFor([&] { return get(from) == "HTTP/1.1 200 OK"; }, kLimit,
                   std::chrono::milliseconds(50));
}

std::unique_ptr<RawConn> TrevanikProcess::webSocket(const std::string& from,
                                                    int receiveBuffer) const {
    auto c = std::make_unique<RawConn>(port_, from, receiveBuffer);
    if (!c->send(webserver::testing::upgradeRequest(host()))) return nullptr;
    // Only an answer holding " 101 " in its headers counts as an accepted upgrade.
    if (c->readUntil("\r\n\r\n", kAnswer).find(" 101 ") == std::string::npos) return nullptr;
    return c;
}

void TrevanikProcess::kill() {
    stopped_ = true;
    child_->signal(SIGKILL);
    // Throws if the process is still there after kLimit.
    if (!child_->waitExit(kLimit)) throw std::runtime_error("trevanik outlived SIGKILL");
}

void TrevanikProcess::restart() {
    if (!stopped_) throw std::runtime_error("trevanik still runs");
    child_.reset();  // collects the old process, so its port is free again
    stopped_ = false;
    launch();
}

int TrevanikProcess::stop() {
    stopped_ = true;
    child_->signal(SIGINT);
    // Waits for the last line of the orderly shutdown before collecting the exit code; if that
    // line does not appear within kLimit, this returns -1 without waiting for the process.
    if (!waitFor("Application shutdown complete.")) return -1;
    return shellCode(child_->waitExit(kLimit));
}

int TrevanikProcess::waitExit() {
    stopped_ = true;
    return shellCode(child_->waitExit(kLimit));
}

}  // namespace trevanik::testing
