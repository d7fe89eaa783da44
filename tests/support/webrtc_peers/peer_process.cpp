/*
 * Runs a peer script as a child process and turns its standard output into JSON messages.
 * parseLines moves parsed_ forward over the whole lines gathered in the child's output and appends
 * each object to messages_. readMessages keeps reading until a new message appears. next and
 * statsUntil walk messages_ from consumed_, while latest moves consumed_ to the end, so a later
 * next sees only what arrives afterwards. finish closes the peer's input before waiting for it to
 * exit.
 */
#include "tests/support/webrtc_peers/peer_process.h"

#include <algorithm>
#include <stdexcept>

namespace trevanik::testing {

using Clock = std::chrono::steady_clock;

namespace {

// The scripts' directory comes from a build-time macro.
const std::filesystem::path kHere = TREVANIK_WEBRTC_PEERS_DIR;

std::vector<std::string> peerArgv(const PeerOptions& options) {
    std::vector<std::string> argv;
    if (options.kind == PeerKind::Aiortc) {
        // Debian's own interpreter: that is where python3-aiortc is installed.
        argv = {"/usr/bin/python3", (kHere / "aiortc_peer.py").string()};
    } else {
        // Unlike the fixed interpreter above, node is found through PATH.
        argv = {"/usr/bin/env", "node", (kHere / "chromium_peer.mjs").string()};
    }
    if (!options.whepUrl.empty()) argv.insert(argv.end(), {"--whep", options.whepUrl});
    if (!options.offerEdit.empty()) argv.insert(argv.end(), {"--offer-edit", options.offerEdit});
    if (options.wrongFingerprint) argv.push_back("--wrong-fingerprint");
    // The prefix goes before the interpreter, so {"taskset", "-c", "2-7"} runs the whole command
    // under taskset.
    argv.insert(argv.begin(), options.prefix.begin(), options.prefix.end());
    return argv;
}

}  // namespace

PeerProcess::PeerProcess(const PeerOptions& options)
    : PeerProcess(options.kind, peerArgv(options), options.log) {}

std::unique_ptr<PeerProcess> PeerProcess::StunServer(const std::string& host, int port,
                                                     const std::string& mapped) {
    std::vector<std::string> argv = {"/usr/bin/python3", (kHere / "stun_server.py").string(), host,
                                     std::to_string(port)};
    if (!mapped.empty()) argv.insert(argv.end(), {"--mapped", mapped});
    // The Aiortc kind only affects name(). With an empty log path, its standard error is dropped.
    return std::unique_ptr<PeerProcess>(new PeerProcess(PeerKind::Aiortc, argv, {}));
}

PeerProcess::PeerProcess(PeerKind kind, const std::vector<std::string>& argv,
                         const std::filesystem::path& logPath)
    : kind_(kind) {
    ChildOptions options;
    options.argv = argv;
    options.pipeInput = true;
    options.out = ChildOutput::capture();
    // Standard output is captured for parsing. Standard error is appended to the log, or dropped
    // when no log is given.
    options.err = logPath.empty() ? ChildOutput::null() : ChildOutput::toFile(logPath, true);
    // A group of its own (every child has one): Chromium's helpers go with it.
    auto child = ChildProcess::start(options);
    if (!child) throw std::runtime_error(child.error().text());
    child_ = std::move(child.value());
}

PeerProcess::~PeerProcess() = default;

std::string PeerProcess::name() const {
    return kind_ == PeerKind::Aiortc ? "aiortc" : "chromium";
}

void PeerProcess::parseLines() {
    const std::string& out = child_->out();
    // parsed_ is where the first unparsed line starts. A line without its newline yet is left for
    // a later call.
    for (std::size_t nl; (nl = out.find('\n', parsed_)) != std::string::npos; parsed_ = nl + 1) {
        // Parsing is done without exceptions: a line that is not JSON, or is JSON but not an
        // object, is skipped.
        auto message = nlohmann::json::parse(out.substr(parsed_, nl - parsed_), nullptr, false);
        if (!message.is_discarded() && message.is_object()) messages_.push_back(message);
    }
}

bool PeerProcess::readMessages(std::chrono::milliseconds limit) {
    const std::size_t before = messages_.size();
    child_->readUntil(
        [&] {
            parseLines();
            // Reading stops once a whole new message has been parsed, not merely once new bytes
            // have arrived.
            return messages_.size() > before;
        },
        limit);
    return messages_.size() > before;
}

std::optional<nlohmann::json> PeerProcess::next(const std::string& type,
                                                std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        while (consumed_ < messages_.size()) {
            // consumed_ also moves past messages of other types, so those are gone for later calls
            // to next.
            const auto& m = messages_[consumed_++];
            if (m.value("type", "") == type) return m;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Even when the deadline has passed, one zero-length read still takes in output that is
        // already there.
        if (!readMessages(std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
    }
}

std::optional<nlohmann::json> PeerProcess::statsUntil(
    const std::function<bool(const nlohmann::json&)>& accept, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto stats = next("stats", left);
        if (!stats) return std::nullopt;
        if (accept(*stats)) return stats;
    }
}

std::optional<nlohmann::json> PeerProcess::latest(const std::string& type,
                                                  std::chrono::milliseconds wait) {
    readMessages(wait);
    // Zero-wait reads repeat until nothing more comes, draining what is already buffered without
    // waiting for more.
    while (readMessages(std::chrono::milliseconds(0))) {  // then only what is there
    }
    // Everything read counts as consumed, so a following next starts after it.
    consumed_ = messages_.size();
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->value("type", "") == type) return *it;
    }
    return std::nullopt;
}

void PeerProcess::send(const nlohmann::json& message) {
    child_->writeInput(message.dump() + "\n");
}

int PeerProcess::finish(std::chrono::milliseconds limit) {
    // Closing input lets the peer end. Output written before its exit is parsed afterwards, so
    // messages() holds it.
    child_->closeInput();
    const int code = shellCode(child_->waitExit(limit));
    parseLines();
    return code;
}

}  // namespace trevanik::testing
