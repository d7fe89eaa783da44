// Interrupt, terminate and hang-up signals taken by one waiting thread instead of a signal
// handler.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform::signals {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads started later inherit the mask,
// so the signals stay pending for SignalWatcher, also when the parent left SIGINT or SIGTERM
// ignored. A SIGHUP the parent left ignored (nohup) is left as it is. Call before any thread
// starts. Returns false on failure.
bool blockShutdownSignals();

// Undoes blockShutdownSignals for the calling thread, for when no watcher can take them.
void unblockShutdownSignals();

// The name a signal prints as: "interrupt", "terminated", "hangup".
std::string signalName(int signo);

// Waits on a thread of its own for SIGINT, SIGTERM or SIGHUP (blocked beforehand). The first signal
// is passed to the handler on that thread; later ones are taken and ignored, so they neither kill
// the process nor repeat the handler. Destruction wakes and joins the thread.
class SignalWatcher {
  public:
    using Handler = std::function<void(int signo)>;

    explicit SignalWatcher(Handler onFirstSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the signal descriptors could not be made; no signal is then taken.
    bool ok() const { return signalFd_ >= 0 && wakeFd_ >= 0; }

  private:
    void loop();

    Handler onFirstSignal_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace platform::signals
