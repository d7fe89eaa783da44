// A console's commands under a flood of commits: 900 WebSockets from nine addresses send valid
// commits of 64 KiB back to back to a running trevanik, as fast as it takes them, while a console
// of another address asks for the status again and again. Prints how long the console waited for
// each answer (median and worst, against the goals: within 1 s and under 2 s) and the commits
// answered a second, taken and refused; exits with 1 when trevanik did not start or stop cleanly
// or the connections could not be made.
//
// Usage: command_flood_bench [--quick] [seconds]     (20 s of measuring unless given)
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench.h"
#include "tests/main/trevanik_process.h"
#include "tests/webserver/message_flood.h"

using trevanik::testing::TrevanikProcess;
using trevanik::webserver::testing::clientTextFrame;
using trevanik::webserver::testing::MessageFlood;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Workload {
    int addresses = 9;
    int connections = 900;
    double seconds = 20;
};

std::size_t count(const std::map<std::string, std::size_t>& answers, const char* action) {
    const auto it = answers.find(action);
    return it == answers.end() ? 0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("command_flood_bench", argc, argv);
    Workload w = run.pick(Workload{}, Workload{3, 18, 2});
    w.seconds = run.number(0, w.seconds);
    if (!trevanik::webserver::testing::raiseDescriptorLimit(
            static_cast<std::size_t>(w.connections) + 200)) {
        fmt::print(stderr, "too few descriptors for {} connections\n", w.connections);
        return 1;
    }
    TrevanikProcess t("");
    if (!t.serves("127.0.0.1")) {
        fmt::print(stderr, "trevanik did not start:\n{}\n", t.output());
        return 1;
    }
    // A valid schedule of 295 programs: a commit of just under 64 KiB.
    const std::string commit =
        R"({"action":"commitSchedule","payload":)" + trevanik::testing::scheduleDocument(295) + "}";
    std::vector<std::string> from;
    for (int i = 1; i <= w.addresses; ++i) from.push_back("127.0.5." + std::to_string(i));
    fmt::print("{} WebSockets from {} addresses, each sending commits of {} bytes back to back\n",
               w.connections, w.addresses, commit.size());
    MessageFlood flood(t.port(), from, w.connections, commit);
    auto console = t.webSocket("127.0.0.20");
    if (!flood.opened() || !console) {
        fmt::print(stderr, "the connections could not be opened\n");
        return 1;
    }
    flood.start();
    const std::string getStatus = clientTextFrame(R"({"action":"getStatus","payload":{}})");
    const std::string status = R"({"action":"currentStatus",)";
    // Measured once every connection has had a commit answered: the flood in full swing.
    const auto swingBy = Clock::now() + 120s;
    while (Clock::now() < swingBy) {
        const auto answers = flood.answers();
        if (count(answers, "commitSuccess") + count(answers, "commitError") >=
            static_cast<std::size_t>(w.connections)) {
            break;
        }
        // Reads what comes for a tenth of a second (nothing ends it sooner): no busy wait.
        console->readUntil([](const std::string&) { return false; }, 100ms);
    }
    const auto before = flood.answers();
    const auto start = Clock::now();
    std::vector<double> waits;
    while (Clock::now() - start < std::chrono::duration<double>(w.seconds)) {
        const auto asked = Clock::now();
        if (!console->send(getStatus) ||
            console->readUntil(status, 20s).find(status) == std::string::npos) {
            fmt::print("the console got no answer within 20 s\n");
            waits.push_back(1e9);
            break;
        }
        waits.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = flood.answers();
    std::sort(waits.begin(), waits.end());
    const double median = waits[waits.size() / 2], worst = waits.back();
    const auto perSecond = [&](const char* action) {
        return static_cast<double>(count(after, action) - count(before, action)) / took;
    };
    fmt::print("console's getStatus, {} times in {:.1f} s: median {:.3f} s, worst {:.3f} s\n",
               waits.size(), took, median, worst);
    fmt::print("commits answered a second: {:.1f} taken, {:.1f} refused; {} connections closed\n",
               perSecond("commitSuccess"), perSecond("commitError"), count(after, "closed"));
    fmt::print("goal: median within 1 s and worst under 2 s: {}\n",
               run.verdict(median <= 1.0 && worst < 2.0));
    if (t.stop() != 0) {
        fmt::print(stderr, "trevanik did not stop cleanly:\n{}\n", t.output());
        return 1;
    }
    return 0;
}
