// Memory of trevanik under large commits sent at once: 20 WebSockets that each send a
// "commitSchedule" message just under the 4 MiB limit, its payload an array of empty objects
// (about 1.4 million, which take many times their text once decoded) beside a "schedule" that is
// not a list, so that each is decoded whole and then refused, and no schedule is kept. Prints the
// answers, and trevanik's resident memory before, at the peak and 20 s after the clients have
// gone, against the goals; exits with 1 when trevanik did not start or stop cleanly or the
// connections could not be made.
//
// Usage: commit_flood_bench [--quick]
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/webserver/memory_flood.h"

using trevanik::webserver::testing::clientTextFrame;
using trevanik::webserver::testing::parseServerFrames;
using trevanik::webserver::testing::ServerFrames;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Workload {
    int clients = 20;
    std::size_t messageBytes = 4 * 1024 * 1024 - 16;
    std::chrono::seconds after{20};  // how long after the clients have gone the remainder is taken
};

// The commit: {"action":"commitSchedule","payload":{"pad":[{},{},...],"schedule":"none"}}.
std::string commitOf(std::size_t bytes, std::size_t& objects) {
    const std::string head = R"({"action":"commitSchedule","payload":{"pad":[{})";
    const std::string tail = R"(],"schedule":"none"}})";
    objects = (bytes - head.size() - tail.size()) / 3 + 1;
    std::string text = head;
    text.reserve(bytes);
    for (std::size_t i = 1; i < objects; ++i) text += ",{}";
    return text + tail;
}

// What the server's answer to a commit was: its message's action, or how it closed.
std::string answerOf(const ServerFrames& frames) {
    if (!frames.texts.empty()) {
        const std::string& text = frames.texts.front();
        const auto end = text.find(R"(","payload")");
        return end == std::string::npos ? text.substr(0, 60) : text.substr(0, end + 1);
    }
    if (frames.closeCode != 0) return fmt::format("closed with {}", frames.closeCode);
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("commit_flood_bench", argc, argv);
    const Workload w = run.pick(Workload{}, Workload{3, 256 * 1024, 2s});
    std::size_t objects = 0;
    const std::string frame = clientTextFrame(commitOf(w.messageBytes, objects));
    fmt::print("{} WebSockets, each a commit of {} bytes holding {} empty objects, sent at once\n",
               w.clients, w.messageBytes, objects);

    bench::FloodTarget target;
    if (!target.started()) return 1;
    bench::MemoryWatch& memory = target.memory();

    std::vector<bench::FloodClient> all(static_cast<std::size_t>(w.clients));
    for (auto& c : all) {
        c.conn = target.trevanik().webSocket("127.0.0.2");
        if (!c.conn) {
            fmt::print(stderr, "a WebSocket could not be opened\n");
            return 1;
        }
        c.bytes = frame;
    }
    const auto start = Clock::now();
    bench::sendInTurn(all, memory, start + run.pick<std::chrono::seconds>(120s, 10s));
    bench::printSent(all);

    // Every commit is answered, or its connection closed; meanwhile the peak is sampled.
    std::vector<std::string> got(all.size());
    std::map<std::string, int> answers;
    std::size_t answered = 0;
    const auto waitEnds = Clock::now() + run.pick<std::chrono::seconds>(300s, 30s);
    std::vector<bool> done(all.size(), false);
    while (answered < all.size() && Clock::now() < waitEnds) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (done[i]) continue;
            bool closed = false;
            got[i] += all[i].conn->readUntil(
                [](const std::string& bytes) {
                    const ServerFrames frames = parseServerFrames(bytes);
                    return !frames.texts.empty() || frames.closeCode != 0;
                },
                10ms, &closed);
            std::string answer = answerOf(parseServerFrames(got[i]));
            if (answer.empty() && !closed) continue;
            done[i] = true;
            ++answered;
            ++answers[answer.empty() ? "closed without an answer" : answer];
        }
        memory.sample();
    }
    fmt::print("all answered after {} ms\n",
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    for (const auto& [answer, count] : answers) fmt::print("  {} x {}\n", count, answer);
    if (answered < all.size()) fmt::print("{} not answered in time\n", all.size() - answered);
    return target.finish(all, run, w.after, 300 * 1024, 100 * 1024);
}
