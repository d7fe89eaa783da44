// Peak memory of trevanik while browsers flood it with "getSchedule": a schedule of about 3.5 MB,
// and browsers that each ask for it again and again and then read slowly (64 KiB every 10 ms).
// Prints trevanik's resident memory before, its peak, and what each browser got; exits with 1 when
// trevanik did not start or stop cleanly or a browser could not connect.
//
// Usage: schedule_flood_bench [--quick] [browsers] [requests] [seconds]   (default 4 300 20)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench.h"
#include "tests/main/trevanik_process.h"

using trevanik::testing::TrevanikProcess;
using trevanik::webserver::testing::clientTextFrame;
using trevanik::webserver::testing::parseServerFrames;
using trevanik::webserver::testing::RawConn;
using trevanik::webserver::testing::statusField;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Browser {
    std::unique_ptr<RawConn> conn;
    std::size_t received = 0;
    bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("schedule_flood_bench", argc, argv);
    const int browsers = int(run.number(0, run.pick(4, 2)));
    const int requests = int(run.number(1, run.pick(300, 3)));
    const int seconds = int(run.number(2, run.pick(20, 1)));
    const int programs = run.pick(7000, 200);  // 7,000 programs make about 3.5 MB

    TrevanikProcess t("", trevanik::testing::scheduleDocument(programs));
    if (!t.serves("127.0.0.1") || !t.waitFor("Successfully reloaded schedule into memory")) {
        fmt::print(stderr, "trevanik did not start:\n{}\n", t.output());
        return 1;
    }
    const std::string getSchedule = clientTextFrame(R"({"action":"getSchedule","payload":{}})");
    std::size_t scheduleBytes = 0;
    {
        auto reader = t.webSocket("127.0.0.1");
        if (reader && reader->send(getSchedule)) {
            auto frames = parseServerFrames(reader->readUntil("]}}", 30s));
            if (!frames.texts.empty()) scheduleBytes = frames.texts.front().size();
        }
    }
    const long before = statusField("VmRSS:", t.pid());
    fmt::print(
        "schedule message {} bytes; {} browsers ask {} times each, then read 64 KiB every "
        "10 ms for {} s\n",
        scheduleBytes, browsers, requests, seconds);

    std::string flood;
    for (int i = 0; i < requests; ++i) flood += getSchedule;
    std::vector<Browser> all(static_cast<std::size_t>(browsers));
    for (int i = 0; i < browsers; ++i) {
        auto& b = all[static_cast<std::size_t>(i)];
        b.conn = t.webSocket(fmt::format("127.0.0.{}", 2 + i % 200), 64 * 1024);
        if (!b.conn || !b.conn->send(flood)) {
            fmt::print(stderr, "browser {} could not connect\n", i);
            return 1;
        }
    }

    long peakSeen = before;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto next = Clock::now() + 10ms;
        for (auto& b : all) {
            if (b.closed) continue;
            std::string got = b.conn->readUntil(
                [](const std::string& bytes) { return bytes.size() >= 64 * 1024; }, 2ms, &b.closed);
            b.received += got.size();
        }
        peakSeen = std::max(peakSeen, statusField("VmRSS:", t.pid()));
        std::this_thread::sleep_until(next);  // the browsers' reading pace
    }

    fmt::print("trevanik VmRSS before the flood {} kB, highest seen {} kB, peak (VmHWM) {} kB\n",
               before, peakSeen, statusField("VmHWM:", t.pid()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        fmt::print("browser {}: {} bytes read (about {} schedules), {}\n", i, all[i].received,
                   scheduleBytes ? all[i].received / scheduleBytes : 0,
                   all[i].closed ? "dropped by the server" : "still connected");
    }
    fmt::print("browsers dropped as too slow: {}\n", t.count("reads too slowly"));
    return t.stop() == 0 ? 0 : 1;
}
