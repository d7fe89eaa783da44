// Load and memory figures of the WebSocket hub: broadcast delivery to many clients at once, and
// resident memory across many connect/disconnect cycles. Prints figures; asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tests/webserver/support.h"

namespace ws = trevanik::webserver::testing;
namespace ev = trevanik::eventbus;
using Clock = std::chrono::steady_clock;

namespace {

long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::string(name).size());
    }
    return -1;
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 10000;
    constexpr int kBroadcasts = 100;

    ws::TestServer server;
    if (server.port == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }

    {
        std::vector<std::unique_ptr<ws::WsClient>> conns;
        auto t = Clock::now();
        for (int i = 0; i < clients; ++i) conns.push_back(ws::WsClient::connect(server.port));
        fmt::print("connected {} clients in {:.1f} ms\n", clients, msSince(t));
        t = Clock::now();
        for (int i = 0; i < kBroadcasts; ++i) {
            ev::Publish(*server.bus, ev::WebSocketBroadcastMessage{"tick", std::to_string(i)});
        }
        const double publishMs = msSince(t);
        long received = 0;
        for (auto& c : conns) {
            for (int i = 0; i < kBroadcasts && c; ++i)
                received += c->next(std::chrono::seconds(10)).has_value();
        }
        fmt::print(
            "{} broadcasts: publishing took {:.1f} ms, all {} of {} deliveries in {:.1f} ms\n",
            kBroadcasts, publishMs, received, static_cast<long>(clients) * kBroadcasts, msSince(t));
    }

    const auto cycle = [&] {
        auto c = ws::WsClient::connect(server.port);
        if (c) c->close();
    };
    for (int i = 0; i < 500; ++i) cycle();  // warm-up: allocator pools, thread caches
    const long rssStart = statusField("VmRSS:");
    auto t = Clock::now();
    for (int i = 1; i <= cycles; ++i) {
        cycle();
        if (i % 2000 == 0) {
            fmt::print("cycle {:>6}: VmRSS {} kB, threads {}\n", i, statusField("VmRSS:"),
                       statusField("Threads:"));
        }
    }
    fmt::print("{} connect/disconnect cycles in {:.1f} s\n", cycles, msSince(t) / 1000);
    fmt::print("VmRSS after warm-up {} kB, at the end {} kB (difference {} kB)\n", rssStart,
               statusField("VmRSS:"), statusField("VmRSS:") - rssStart);
    return 0;
}
