// Load and memory figures of the web server: broadcast delivery to 200 and 1,000 WebSocket clients,
// the server's threads and resident memory with them connected, requests per second for a small
// static file with 50 keep-alive clients, and resident memory across connect/disconnect cycles.
// The clients run in a child process (this program again, with --clients), so every figure of
// this process is the server's own. Prints figures; exits with 1 when the clients could not do
// their part.
//
// Usage: webserver_bench [--quick] [cycles]   (default 10,000 cycles)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench/support/bench.h"
#include "bench/webserver/load_client.h"
#include "tests/webserver/support.h"

namespace ws = trevanik::webserver::testing;
using ws::statusField;
namespace ev = trevanik::eventbus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

std::string threadsAndMemory() {
    return fmt::format("threads {}, VmRSS {} kB", statusField("Threads:"), statusField("VmRSS:"));
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The child: one command per line on standard input, one answer line per command.
int runClients(unsigned short port) {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        int n = 0;
        in >> command >> n;
        std::string answer;
        if (command == "open") {
            answer = bench::openWebSockets(port, n) ? "open" : "failed to open";
        } else if (command == "receive") {
            answer = bench::receiveOnEach(n, 60s) ? "received" : "timed out";
        } else if (command == "close") {
            bench::closeWebSockets();
            answer = "closed";
        } else if (command == "http") {
            int ms = 0;
            in >> ms;
            auto f = bench::keepAliveRequests(port, n, "/main.mjs", std::chrono::milliseconds(ms));
            answer = fmt::format("{} {}", f.requests, f.errors);
        } else if (command == "cycles") {
            int every = 2000;
            in >> every;
            bool ok = bench::connectCycles(port, n, [every](int i) {
                if (i % every == 0) fmt::print("at {}\n", i), std::fflush(stdout);
            });
            answer = ok ? "cycled" : "failed to cycle";
        }
        fmt::print("{}\n", answer);
        std::fflush(stdout);
    }
    return 0;
}

// The clients' process, driven through its standard input and output.
class Clients {
  public:
    explicit Clients(unsigned short port) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string self = "/proc/self/exe";
        std::string flag = "--clients";
        std::string portText = std::to_string(port);
        char* argv[] = {self.data(), flag.data(), portText.data(), nullptr};
        if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = ::fdopen(fromChild[0], "r");
    }
    ~Clients() {
        ::close(in_);
        std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    void send(const std::string& command) {
        std::string line = command + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::abort();
        }
    }
    std::string answer() {
        char buf[256];
        if (std::fgets(buf, sizeof buf, out_) == nullptr) return "<no answer>";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::FILE* out_ = nullptr;
};

// The hub's clients, counted from its connect and disconnect records: its count records come
// from the network threads in no set order, so the last one need not be the latest count.
class ClientCount {
  public:
    explicit ClientCount(ev::EventBus& bus) {
        unsubscribe_.push_back(
            ev::Subscribe<ev::WebSocketClientConnected>(
                bus, "Bench", [this](const ev::WebSocketClientConnected&) { add(1); })
                .value());
        unsubscribe_.push_back(
            ev::Subscribe<ev::WebSocketClientDisconnected>(
                bus, "Bench", [this](const ev::WebSocketClientDisconnected&) { add(-1); })
                .value());
    }
    ~ClientCount() {
        for (auto& unsubscribe : unsubscribe_) unsubscribe();
    }
    bool waitFor(std::int64_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return count_ == n; });
    }

  private:
    void add(std::int64_t change) {
        std::lock_guard lock(mu_);
        count_ += change;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t count_ = 0;
    std::vector<ev::UnsubscribeFunc> unsubscribe_;
};

// False when the clients could not connect or did not get every broadcast.
bool broadcastFigures(ws::TestServer& server, Clients& clients, ClientCount& count, int n,
                      int broadcasts) {
    auto t = Clock::now();
    clients.send(fmt::format("open {}", n));
    const std::string opened = clients.answer();
    if (opened != "open" || !count.waitFor(n)) {
        fmt::print("{} clients: {}\n", n, opened == "open" ? "not all counted by the hub" : opened);
        return false;
    }
    fmt::print("{} clients connected in {:.0f} ms; server: {}\n", n, msSince(t),
               threadsAndMemory());
    clients.send(fmt::format("receive {}", broadcasts));
    t = Clock::now();
    for (int i = 0; i < broadcasts; ++i) {
        ev::Publish(*server.bus, ev::WebSocketBroadcastMessage{"tick", std::to_string(i)});
    }
    const double publishMs = msSince(t);
    const std::string received = clients.answer();
    fmt::print(
        "  {} broadcasts = {} deliveries: publishing {:.1f} ms, all delivered in {:.1f} ms "
        "({})\n",
        broadcasts, n * broadcasts, publishMs, msSince(t), received);
    clients.send("close");
    clients.answer();
    return received == "received" && count.waitFor(0);
}

// How much the run does: the full measurement, or a tiny run that shows it still works.
struct Workload {
    int fewClients, fewBroadcasts;
    int manyClients, manyBroadcasts;
    int httpClients;
    std::chrono::milliseconds httpTime;
    int warmUpCycles, cycles, progressEvery;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--clients") {
        return runClients(static_cast<unsigned short>(std::atoi(argv[2])));
    }
    const bench::Run run = bench::begin("webserver_bench", argc, argv);
    Workload work = run.pick(Workload{200, 100, 1000, 20, 50, 3000ms, 500, 10000, 2000},
                             Workload{10, 5, 20, 5, 5, 500ms, 50, 200, 100});
    work.cycles = int(run.number(0, work.cycles));

    trevanik::config::WebServerConfig cfg;
    cfg.MaxConnections = 5000;
    cfg.MaxConnectionsPerAddress = cfg.MaxConnections;  // every client is on this machine
    ws::TestServer server(cfg);
    if (server.port == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    ClientCount count(*server.bus);
    Clients clients(server.port);
    fmt::print("idle server: {}\n", threadsAndMemory());

    bool worked = broadcastFigures(server, clients, count, work.fewClients, work.fewBroadcasts);
    worked =
        broadcastFigures(server, clients, count, work.manyClients, work.manyBroadcasts) && worked;

    clients.send(fmt::format("http {} {}", work.httpClients, work.httpTime.count()));
    std::this_thread::sleep_for(work.httpTime / 2);  // the server's figures in mid-run
    const std::string during = threadsAndMemory();
    std::istringstream http(clients.answer());
    long requests = 0, errors = 0;
    http >> requests >> errors;
    const double seconds = std::chrono::duration<double>(work.httpTime).count();
    fmt::print(
        "{} keep-alive clients, GET /main.mjs for {:.1f} s: {:.0f} requests/s, {} errors; "
        "server during the run: {}\n",
        work.httpClients, seconds, requests / seconds, errors, during);
    worked = worked && requests > 0;

    // Warm-up: allocator pools, thread caches.
    clients.send(fmt::format("cycles {} {}", work.warmUpCycles, work.progressEvery));
    worked = clients.answer() == "cycled" && worked;
    const long rssStart = statusField("VmRSS:");
    auto t = Clock::now();
    clients.send(fmt::format("cycles {} {}", work.cycles, work.progressEvery));
    std::string line = clients.answer();
    for (; line.rfind("at ", 0) == 0; line = clients.answer()) {
        fmt::print("cycle {:>6}: {}\n", line.substr(3), threadsAndMemory());
    }
    worked = line == "cycled" && worked;
    fmt::print("{} connect/disconnect cycles in {:.1f} s ({})\n", work.cycles, msSince(t) / 1000,
               line);
    fmt::print("VmRSS after warm-up {} kB, at the end {} kB (difference {} kB)\n", rssStart,
               statusField("VmRSS:"), statusField("VmRSS:") - rssStart);
    return worked ? 0 : 1;
}
