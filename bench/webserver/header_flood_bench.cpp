// Memory of trevanik under unfinished request headers: connections from ten addresses (100 each,
// the default share of one address) that each send a request whose header value runs on for
// 1,040,000 bytes with no line end, and then hold the connection. Prints trevanik's resident
// memory before, at the peak and 20 s after the clients have gone, against the goals; exits with 1
// when trevanik did not start or stop cleanly or the connections could not be made.
//
// Usage: header_flood_bench [--quick]
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench.h"
#include "tests/main/trevanik_process.h"

using trevanik::testing::TrevanikProcess;
using trevanik::webserver::testing::raiseDescriptorLimit;
using trevanik::webserver::testing::RawConn;
using trevanik::webserver::testing::statusField;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr long kPeakGoalKb = 200 * 1024;
constexpr long kRemainGoalKb = 100 * 1024;

struct Workload {
    int addresses = 10;
    int perAddress = 100;
    std::size_t valueBytes = 1'040'000;
    std::chrono::seconds after{20};  // how long after the clients have gone the remainder is taken
};

struct Client {
    std::unique_ptr<RawConn> conn;
    std::string request;
    std::size_t sent = 0;
    bool failed = false;  // the server closed it before all was sent
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("header_flood_bench", argc, argv);
    const Workload w = run.pick(Workload{}, Workload{2, 10, 100'000, std::chrono::seconds(2)});
    const int clients = w.addresses * w.perAddress;
    fmt::print(
        "{} connections ({} from each of {} addresses), each a header value of {} bytes with "
        "no line end\n",
        clients, w.perAddress, w.addresses, w.valueBytes);
    if (!raiseDescriptorLimit(static_cast<std::size_t>(clients) + 64)) {
        fmt::print(stderr, "needs {} open files\n", clients + 64);
        return 1;
    }

    TrevanikProcess t("");
    if (!t.serves("127.0.0.1")) {
        fmt::print(stderr, "trevanik did not start:\n{}\n", t.output());
        return 1;
    }
    const long before = statusField("VmRSS:", t.pid());

    std::vector<Client> all(static_cast<std::size_t>(clients));
    const std::string head = "GET / HTTP/1.1\r\nHost: " + t.host() + "\r\nX-Flood: ";
    for (int i = 0; i < clients; ++i) {
        auto& c = all[static_cast<std::size_t>(i)];
        c.conn =
            std::make_unique<RawConn>(t.port(), fmt::format("127.0.0.{}", 2 + i % w.addresses));
        if (!c.conn->connected()) {
            fmt::print(stderr, "connection {} could not be made\n", i);
            return 1;
        }
        c.request = head + std::string(w.valueBytes, 'v');
    }

    // Every connection sends a piece in turn, as many clients at once do; the server may refuse
    // one part way, which ends that one's sending.
    long peak = before;
    const auto sendingEnds = Clock::now() + run.pick<std::chrono::seconds>(120s, 10s);
    for (bool busy = true; busy && Clock::now() < sendingEnds;) {
        busy = false;
        for (auto& c : all) {
            if (c.failed || c.sent == c.request.size()) continue;
            const std::size_t piece = std::min<std::size_t>(64 * 1024, c.request.size() - c.sent);
            const long n = c.conn->sendNow(std::string_view(c.request).substr(c.sent, piece));
            if (n < 0) {
                c.failed = true;
                continue;
            }
            c.sent += static_cast<std::size_t>(n);
            busy = busy || c.sent < c.request.size();
        }
        peak = std::max(peak, statusField("VmRSS:", t.pid()));
    }
    const auto sent = std::count_if(all.begin(), all.end(),
                                    [](const Client& c) { return c.sent == c.request.size(); });
    const auto cutOff =
        std::count_if(all.begin(), all.end(), [](const Client& c) { return c.failed; });
    // The connections are held a moment with all they sent, as a client that waits does.
    const auto holdEnds = Clock::now() + run.pick<std::chrono::seconds>(3s, 1s);
    while (Clock::now() < holdEnds) {
        peak = std::max(peak, statusField("VmRSS:", t.pid()));
        std::this_thread::sleep_for(10ms);  // a sample rate, not an event
    }
    const long hwm = statusField("VmHWM:", t.pid());
    all.clear();
    std::this_thread::sleep_for(w.after);  // what is left once the flood is over
    const long remains = statusField("VmRSS:", t.pid());

    const long peakGrowth = std::max(peak, hwm) - before;
    const long remainGrowth = remains - before;
    fmt::print("connections that sent everything: {}; cut off by the server: {}\n", sent, cutOff);
    fmt::print(
        "trevanik VmRSS before: {} kB; highest seen: {} kB; VmHWM: {} kB; {} s after the "
        "clients went: {} kB\n",
        before, peak, hwm, w.after.count(), remains);
    fmt::print("peak growth {} MB (goal under {} MB): {}\n", peakGrowth / 1024, kPeakGoalKb / 1024,
               run.verdict(peakGrowth < kPeakGoalKb));
    fmt::print("remaining growth {} MB (goal within {} MB): {}\n", remainGrowth / 1024,
               kRemainGoalKb / 1024, run.verdict(remainGrowth <= kRemainGoalKb));
    if (t.count("task ended by a fault") > 0) fmt::print("trevanik reported a fault\n");
    const int code = t.stop();
    if (code != 0) fmt::print(stderr, "trevanik ended with {}:\n{}\n", code, t.output());
    return code == 0 ? 0 : 1;
}
