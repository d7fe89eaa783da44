// The benchmark's clients, run in a process of their own so that the server's figures (threads,
// resident memory) count the server alone: WebSocket browsers that count broadcasts, keep-alive
// HTTP clients, and connect/disconnect cycles. One thread, non-blocking sockets, epoll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace bench {

// Opens n WebSocket connections to "/ws" on the port; false when one fails.
bool openWebSockets(unsigned short port, int n);
// Waits until every open WebSocket has received `each` text messages; false on time-out.
bool receiveOnEach(int each, std::chrono::milliseconds timeout);
void closeWebSockets();

struct HttpFigures {
    std::int64_t requests = 0;
    std::int64_t errors = 0;
};
// n keep-alive clients, each sending GET path again as soon as its answer is complete.
HttpFigures keepAliveRequests(unsigned short port, int n, const char* path,
                              std::chrono::milliseconds duration);

// Connects, upgrades and closes `cycles` times, one after the other; progress(i) after each.
bool connectCycles(unsigned short port, int cycles, const std::function<void(int)>& progress);

}  // namespace bench
