// Bus records of the OBS client in the order its state changed, published with no lock held.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace trevanik::obsclient {

// A record is queued while the caller still holds the lock that orders it (the state lock for
// connected and disconnected, the switch lock for a program change) and published by drain()
// once the caller has let go of every lock, so a subscriber may call back into the client.
class PublishQueue {
  public:
    void queue(std::function<void()> publish);
    // Publishes everything queued, oldest first. When another thread is already publishing, that
    // thread publishes these too and this call returns at once; a handler that queues more while
    // it runs has them published right after it returns.
    void drain();

  private:
    std::mutex mu_;
    std::deque<std::function<void()>> pending_;
    bool draining_ = false;
};

}  // namespace trevanik::obsclient
