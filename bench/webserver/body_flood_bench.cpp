// Memory of trevanik under request bodies that never end: connections from ten addresses (100
// each, the default share of one address) that each announce a body of 1 MiB to the WHEP route,
// send 1,000,000 bytes of it and then hold the connection. Prints how many were answered 503 and
// trevanik's resident memory before, at the peak and 20 s after the clients have gone, against the
// goals; exits with 1 when trevanik did not start or stop cleanly or the connections could not be
// made.
//
// Usage: body_flood_bench [--quick]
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
    std::size_t announced = 1024 * 1024;
    std::size_t sent = 1'000'000;
    std::chrono::seconds after{20};  // how long after the clients have gone the remainder is taken
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("body_flood_bench", argc, argv);
    const Workload w = run.pick(Workload{}, Workload{2, 10, 200 * 1024, 150'000, 2s});
    const int clients = w.addresses * w.perAddress;
    fmt::print(
        "{} connections ({} from each of {} addresses), each a body of {} bytes announced and {} "
        "sent\n",
        clients, w.perAddress, w.addresses, w.announced, w.sent);
    bench::FloodTarget target;
    if (!target.started()) return 1;
    const std::string request =
        "POST /whep/ HTTP/1.1\r\nHost: " + target.trevanik().host() +
        "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(w.announced) +
        "\r\n\r\n" + std::string(w.sent, 'v');
    std::vector<bench::FloodClient> all;
    if (!target.connect(all, clients, w.addresses, request)) return 1;
    target.flood(all, run.pick<std::chrono::seconds>(120s, 10s),
                 run.pick<std::chrono::milliseconds>(3s, 1s));
    int refused = 0;
    for (auto& c : all) {
        if (c.conn->readUntil("\r\n\r\n", 50ms).starts_with("HTTP/1.1 503 ")) ++refused;
    }
    fmt::print("answered 503 before their body was read: {}\n", refused);
    return target.finish(all, run, w.after, 300 * 1024, 100 * 1024);
}
