// Memory of trevanik under unfinished request headers: connections from ten addresses (100 each,
// the default share of one address) that each send a request whose header value runs on for
// 1,040,000 bytes with no line end, and then hold the connection. Prints trevanik's resident
// memory before, at the peak and 20 s after the clients have gone, against the goals; exits with 1
// when trevanik did not start or stop cleanly or the connections could not be made.
//
// Usage: header_flood_bench [--quick]
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/webserver/memory_flood.h"

using namespace std::chrono_literals;

namespace {

struct Workload {
    int addresses = 10;
    int perAddress = 100;
    std::size_t valueBytes = 1'040'000;
    std::chrono::seconds after{20};  // how long after the clients have gone the remainder is taken
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("header_flood_bench", argc, argv);
    const Workload w = run.pick(Workload{}, Workload{2, 10, 100'000, 2s});
    const int clients = w.addresses * w.perAddress;
    fmt::print(
        "{} connections ({} from each of {} addresses), each a header value of {} bytes with "
        "no line end\n",
        clients, w.perAddress, w.addresses, w.valueBytes);
    bench::FloodTarget target;
    if (!target.started()) return 1;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + target.trevanik().host() +
                                "\r\nX-Flood: " + std::string(w.valueBytes, 'v');
    std::vector<bench::FloodClient> all;
    if (!target.connect(all, clients, w.addresses, request)) return 1;
    target.flood(all, run.pick<std::chrono::seconds>(120s, 10s),
                 run.pick<std::chrono::milliseconds>(3s, 1s));
    return target.finish(all, run, w.after, 200 * 1024, 100 * 1024);
}
