// WebSocket clients that send one message again and again, as fast as the server takes it, and
// read (and drop) everything they are sent, counting the answers by their action: a flood of
// commands such as a crowd of scripts sends. One thread of their own, non-blocking sockets, epoll.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevanik::webserver::testing {

class MessageFlood {
  public:
    // `connections` WebSockets to "/ws" on 127.0.0.1:port, from the addresses in turn, each to send
    // `message` (the text of one message) again and again once start() is called.
    MessageFlood(unsigned short port, std::vector<std::string> from, int connections,
                 const std::string& message);
    // Stops the thread and closes every connection.
    ~MessageFlood();
    MessageFlood(const MessageFlood&) = delete;
    MessageFlood& operator=(const MessageFlood&) = delete;

    // False when a connection could not be opened (all are, before the flood starts).
    bool opened() const { return opened_; }
    void start();
    // Messages received so far, by action; connections the server closed under "closed".
    std::map<std::string, std::size_t> answers() const;

  private:
    struct Client;
    void run();

    std::vector<std::unique_ptr<Client>> clients_;
    std::string frame_;
    bool opened_ = false;
    int epoll_ = -1;
    int wake_ = -1;  // an eventfd that ends the thread
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, std::size_t> answers_;
};

}  // namespace trevanik::webserver::testing
