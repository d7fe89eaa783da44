// What the memory benchmarks against a running trevanik share: its resident memory before, at the
// peak and a while after a flood, judged against goals, and clients that send their bytes a piece
// at a time in turn, as many clients at once do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bench.h"
#include "tests/main/trevanik_process.h"
#include "tests/webserver/support.h"

namespace bench {

class MemoryWatch {
  public:
    explicit MemoryWatch(pid_t pid);
    // Takes a sample towards the peak.
    void sample();
    // Samples for that long, as clients that hold what they sent do meanwhile.
    void sampleFor(std::chrono::milliseconds duration);
    // Once the clients have gone: waits that long, then takes what remains.
    void settle(std::chrono::seconds after);
    // Prints the figures, and the peak and remaining growth against their goals.
    void report(const Run& run, long peakGoalKb, long remainGoalKb) const;

  private:
    pid_t pid_;
    long before_;
    long peak_;
    long hwm_ = 0;
    long remains_ = 0;
    std::chrono::seconds after_{0};
};

struct FloodClient {
    std::unique_ptr<trevanik::webserver::testing::RawConn> conn;
    std::string_view bytes;  // all it sends, kept by the caller
    std::size_t sent = 0;
    bool failed = false;  // the server closed it before all was sent
};

// Every client sends a piece in turn until all have sent everything or been cut off, or the time
// is up; memory is sampled after each round.
void sendInTurn(std::vector<FloodClient>& clients, MemoryWatch& memory,
                std::chrono::steady_clock::time_point until);

// How many sent everything and how many the server cut off.
void printSent(const std::vector<FloodClient>& clients);

// trevanik with its default settings, its memory watched from the start.
class FloodTarget {
  public:
    FloodTarget();
    // False, with the reason printed, when trevanik did not start.
    bool started();
    trevanik::testing::TrevanikProcess& trevanik() { return t_; }
    MemoryWatch& memory() { return *memory_; }
    // `count` raw connections spread over the addresses 127.0.0.2 onwards, each to send `bytes`;
    // false, with the reason printed, when one could not be made.
    bool connect(std::vector<FloodClient>& clients, int count, int addresses,
                 std::string_view bytes);
    // Sends what the clients have to send, for at most `most` (the server may cut some off), then
    // samples a moment more as they hold what they sent, as clients that wait do.
    void flood(std::vector<FloodClient>& clients, std::chrono::seconds most,
               std::chrono::milliseconds hold);
    // Lets the clients go, takes what remains `after` that, prints the memory against the goals
    // and stops trevanik: the benchmark's exit code.
    int finish(std::vector<FloodClient>& clients, const Run& run, std::chrono::seconds after,
               long peakGoalKb, long remainGoalKb);

  private:
    trevanik::testing::TrevanikProcess t_;
    std::unique_ptr<MemoryWatch> memory_;
};

}  // namespace bench
