/*
 * Measures a trevanik process's resident memory around a flood from raw clients. FloodTarget
 * starts trevanik and creates its MemoryWatch once started() succeeds; connect, flood and finish
 * then run in turn. The watch takes a baseline, samples a peak while sendInTurn sends and while
 * the clients hold, and after the clients are released waits and reads what remains, which report
 * compares with goals in kB.
 */
#include "bench/webserver/memory_flood.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace bench {

using trevanik::webserver::testing::statusField;

// The baseline is read once, before any client connects, and the peak starts from it.
MemoryWatch::MemoryWatch(pid_t pid)
    : pid_(pid), before_(statusField("VmRSS:", pid)), peak_(before_) {}

void MemoryWatch::sample() {
    peak_ = std::max(peak_, statusField("VmRSS:", pid_));
}

void MemoryWatch::sampleFor(std::chrono::milliseconds duration) {
    const auto ends = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < ends) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a sample rate, not an event
    }
}

void MemoryWatch::settle(std::chrono::seconds after) {
    // VmHWM, the kernel's high-water mark, catches peaks that fall between the 10 ms samples.
    hwm_ = statusField("VmHWM:", pid_);
    after_ = after;
    std::this_thread::sleep_for(after);  // what is left once the flood is over
    remains_ = statusField("VmRSS:", pid_);
}

void MemoryWatch::report(const Run& run, long peakGoalKb, long remainGoalKb) const {
    // With before 50,000 kB, a sampled peak of 250,000 and VmHWM 260,000, growth is 210,000 kB,
    // printed as 205 MB; the peak goal is strict, the remaining goal allows equality.
    const long peakGrowth = std::max(peak_, hwm_) - before_;
    const long remainGrowth = remains_ - before_;
    fmt::print(
        "trevanik VmRSS before: {} kB; highest seen: {} kB; VmHWM: {} kB; {} s after the "
        "clients went: {} kB\n",
        before_, peak_, hwm_, after_.count(), remains_);
    fmt::print("peak growth {} MB (goal under {} MB): {}\n", peakGrowth / 1024, peakGoalKb / 1024,
               run.verdict(peakGrowth < peakGoalKb));
    fmt::print("remaining growth {} MB (goal within {} MB): {}\n", remainGrowth / 1024,
               remainGoalKb / 1024, run.verdict(remainGrowth <= remainGoalKb));
}

void sendInTurn(std::vector<FloodClient>& clients, MemoryWatch& memory,
                std::chrono::steady_clock::time_point until) {
    for (bool busy = true; busy && std::chrono::steady_clock::now() < until;) {
        busy = false;
        for (auto& c : clients) {
            // Each unfinished client offers at most 64 KiB per round, so all of them progress
            // together.
            if (c.failed || c.sent == c.bytes.size()) continue;
            const std::size_t piece = std::min<std::size_t>(64 * 1024, c.bytes.size() - c.sent);
            // sendNow may take less than the piece; a negative result marks the client cut off for
            // good.
            const long n = c.conn->sendNow(c.bytes.substr(c.sent, piece));
            if (n < 0) {
                c.failed = true;
                continue;
            }
            c.sent += static_cast<std::size_t>(n);
            // A client that took part or nothing keeps the loop going, so a server that stops
            // reading holds it until the deadline.
            busy = busy || c.sent < c.bytes.size();
        }
        memory.sample();
    }
}

void printSent(const std::vector<FloodClient>& clients) {
    const auto sent = std::count_if(clients.begin(), clients.end(),
                                    [](const FloodClient& c) { return c.sent == c.bytes.size(); });
    const auto cutOff = std::count_if(clients.begin(), clients.end(),
                                      [](const FloodClient& c) { return c.failed; });
    fmt::print("clients that sent everything: {}; cut off by the server: {}\n", sent, cutOff);
}

FloodTarget::FloodTarget() : t_("") {}

bool FloodTarget::started() {
    if (!t_.serves("127.0.0.1")) {
        fmt::print(stderr, "trevanik did not start:\n{}\n", t_.output());
        return false;
    }
    // The watch exists only after this succeeds, so memory(), flood and finish need started() to
    // have returned true.
    memory_ = std::make_unique<MemoryWatch>(t_.pid());
    return true;
}

bool FloodTarget::connect(std::vector<FloodClient>& clients, int count, int addresses,
                          std::string_view bytes) {
    // The 64 extra descriptors leave room for the process's other files.
    if (!trevanik::webserver::testing::raiseDescriptorLimit(static_cast<std::size_t>(count) + 64)) {
        fmt::print(stderr, "needs {} open files\n", count + 64);
        return false;
    }
    clients.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto& c = clients[static_cast<std::size_t>(i)];
        c.conn = std::make_unique<trevanik::webserver::testing::RawConn>(
            t_.port(), fmt::format("127.0.0.{}", 2 + i % addresses));
        if (!c.conn->connected()) {
            fmt::print(stderr, "connection {} could not be made\n", i);
            return false;
        }
        // Only a view is kept, so the caller's string must outlive the clients.
        c.bytes = bytes;
    }
    return true;
}

void FloodTarget::flood(std::vector<FloodClient>& clients, std::chrono::seconds most,
                        std::chrono::milliseconds hold) {
    sendInTurn(clients, *memory_, std::chrono::steady_clock::now() + most);
    printSent(clients);
    memory_->sampleFor(hold);
}

int FloodTarget::finish(std::vector<FloodClient>& clients, const Run& run,
                        std::chrono::seconds after, long peakGoalKb, long remainGoalKb) {
    clients.clear();
    memory_->settle(after);
    memory_->report(run, peakGoalKb, remainGoalKb);
    // A fault is only printed; the exit code depends on the stop status alone.
    if (t_.count("task ended by a fault") > 0) fmt::print("trevanik reported a fault\n");
    const int code = t_.stop();
    if (code != 0) fmt::print(stderr, "trevanik ended with {}:\n{}\n", code, t_.output());
    return code == 0 ? 0 : 1;
}

}  // namespace bench
