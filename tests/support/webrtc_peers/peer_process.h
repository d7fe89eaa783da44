// A real WebRTC peer (aiortc, or headless Chromium through playwright) run as a child process
// that speaks JSON lines: it reports its offer, its state and what it decodes, and takes the
// answer and commands ("pli", "close") on its standard input. See aiortc_peer.py.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process/child_process.h"

namespace trevanik::testing {

enum class PeerKind { Aiortc, Chromium };

struct PeerOptions {
    PeerKind kind = PeerKind::Aiortc;
    std::string whepUrl;              // empty: the offer and answer travel over the pipes
    std::string offerEdit;            // payload types renumbered in the offer: "VP8=120,opus=109"
    bool wrongFingerprint = false;    // aiortc only: the offer names a certificate it does not use
    std::vector<std::string> prefix;  // run through this command, e.g. {"taskset", "-c", "2-7"}
    std::filesystem::path log;        // the peer's standard error, appended
};

// How long a peer may take from its start to its offer: Chromium starting beside other browsers on
// a loaded machine has taken over 30 s. A passing test never waits it out.
inline constexpr std::chrono::seconds kPeerOfferLimit{90};

class PeerProcess {
  public:
    explicit PeerProcess(const PeerOptions& options);
    // The STUN server of stun_server.py on host:port, answering with `mapped` when given.
    static std::unique_ptr<PeerProcess> StunServer(const std::string& host, int port,
                                                   const std::string& mapped = "");
    ~PeerProcess();  // ends a peer still running and collects it
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next message of the type, skipping others; none at the time limit or when the peer ended.
    std::optional<nlohmann::json> next(const std::string& type, std::chrono::milliseconds limit);
    // The first "stats" message for which accept holds.
    std::optional<nlohmann::json> statsUntil(
        const std::function<bool(const nlohmann::json&)>& accept, std::chrono::milliseconds limit);
    // Reads what the peer has said (waiting up to `wait` for the first of it) and returns the
    // last message of the type ever received.
    std::optional<nlohmann::json> latest(const std::string& type, std::chrono::milliseconds wait);
    void send(const nlohmann::json& message);
    // Closes its input and collects the exit code (-1 at the time limit).
    int finish(std::chrono::milliseconds limit);

    const std::vector<nlohmann::json>& messages() const { return messages_; }
    std::string name() const;

  private:
    PeerProcess(PeerKind kind, const std::vector<std::string>& argv,
                const std::filesystem::path& log);
    // Turns the whole lines the peer has written since the last call into messages.
    void parseLines();
    // Reads until a message has come, `limit` passes or the peer has ended; whether one came.
    bool readMessages(std::chrono::milliseconds limit);

    PeerKind kind_;
    std::unique_ptr<ChildProcess> child_;
    std::size_t parsed_ = 0;  // of the peer's output
    std::vector<nlohmann::json> messages_;
    std::size_t consumed_ = 0;
};

}  // namespace trevanik::testing
