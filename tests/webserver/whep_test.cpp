// The WHEP endpoint's exchanges, sessions and track changes, with real peers where a session
// must connect; the binary runs inside a private network namespace.
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/eventbus/events.h"
#include "backend/webserver/internal/whep/handler.h"
#include "tests/support/log_capture/log_capture.h"
#include "tests/support/peer_key/peer_key.h"
#include "tests/support/wait/manual_clock.h"
#include "tests/support/wait/poll_until.h"
#include "tests/support/webrtc_peers/peer_process.h"
#include "tests/webrtc/peer_harness.h"
#include "tests/webrtc/sdp_text.h"
#include "tests/webrtc/test_tracks.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::whep {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using trevanik::testing::kPollLimit;
using trevanik::testing::LogCapture;
using trevanik::testing::ManualClock;
using trevanik::testing::PeerKind;
using trevanik::testing::PeerOptions;
using trevanik::testing::PeerProcess;
using trevanik::testing::pollUntil;
using webrtc::MediaKind;
using webrtc::testing::TestTrack;

// The answer to an offer that finds no room while the source serves others.
const char* const kNoRoom =
    "Live preview has reached its limit of viewers, please try again later\n";
// The answer to an offer from an address that holds all the places one address may.
const char* const kNoRoomForAddress =
    "This address has reached its limit of live-preview viewers, please try again later\n";

// The counts the handler reported, in order.
class Counts {
  public:
    Handler::ConnectionsChanged callback() {
        return [this](int n) {
            std::lock_guard lock(mu_);
            seen_.push_back(n);
        };
    }
    std::vector<int> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    ::testing::AssertionResult waitFor(const std::vector<int>& want,
                                       std::chrono::milliseconds limit = 5s) const {
        return pollUntil([&] { return seen() == want; }, limit, "the reported counts");
    }

  private:
    mutable std::mutex mu_;
    std::vector<int> seen_;
};

// From `from` ("ip:port", "[ip]:port"); all requests without it share one address.
Response call(Handler& h, const std::string& method, const std::string& path,
              const std::string& body = "", bool bodyTooLarge = false,
              const std::string& from = "") {
    Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.body = body;
    req.bodyTooLarge = bodyTooLarge;
    req.remoteAddr = from;
    if (!from.empty()) req.peer = trevanik::testing::peerKey(from);
    std::promise<Response> answered;
    h.HandleWhepRequest(req, [&](Response r) { answered.set_value(std::move(r)); });
    auto f = answered.get_future();
    if (f.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << method << " " << path << " was never answered";
        return Response{0};
    }
    return f.get();
}

std::string header(const Response& r, std::string_view name) {
    return std::string(headerValue(r.headers, name));
}

void expectCors(const Response& r) {
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "POST, DELETE, OPTIONS");
    EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "Location");
}

std::string offerFrom(PeerProcess& peer) {
    auto offer = peer.next("offer", trevanik::testing::kPeerOfferLimit);
    EXPECT_TRUE(offer) << peer.name() << " made no offer";
    return offer ? (*offer)["sdp"].get<std::string>() : std::string();
}

// The offer without its candidates: a session answering it has nobody to check with, so it can
// neither connect nor fail its checks, however long its answer took.
std::string withoutCandidates(const std::string& offer) {
    std::istringstream in(offer);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) {
            continue;
        }
        out += line + "\n";
    }
    return out;
}

// An offer of a real peer without its candidates (above); the peer has ended.
std::string neverConnectingOffer() {
    PeerProcess peer({PeerKind::Aiortc});
    return withoutCandidates(offerFrom(peer));
}

struct Fixture {
    LogCapture log;
    Counts counts;
    std::shared_ptr<TestTrack> video = std::make_shared<TestTrack>(MediaKind::Video);
    std::shared_ptr<TestTrack> audio = std::make_shared<TestTrack>(MediaKind::Audio);
    // The stack's clock, by which sessions that do not connect fail: it moves only when the test
    // moves it, however slowly the test runs.
    ManualClock clock;
    std::shared_ptr<Handler> handler;

    explicit Fixture(Options options = {}) {
        options.webrtc.now = clock.function();
        handler = Handler::New(log.log, counts.callback(), options);
    }
    ~Fixture() { handler->Shutdown(); }
};

TEST(WhepTest, AnswersWithoutASession) {
    Fixture f;  // no tracks yet
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"POST", "/whep/", 503, "Media source is not ready yet, please try again shortly\n"},
        {"OPTIONS", "/whep/", 204, ""},
        {"PUT", "/whep/", 405, "Method not allowed\n"},
        {"GET", "/whep/abc", 405, "Method not allowed\n"},
        {"post", "/whep/", 405, "Method not allowed\n"},
        {"DELETE", "/whep/", 404, "Session not found\n"},
        {"DELETE", "/whep/0123456789abcdef0123456789abcdef", 404, "Session not found\n"},
    };
    for (const auto& c : cases) {
        auto r = call(*f.handler, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method;
        EXPECT_EQ(r.body, c.body) << c.method;
        expectCors(r);
    }
    EXPECT_TRUE(f.counts.seen().empty());
    EXPECT_TRUE(f.log.contains("WHEP request rejected: media source tracks are not available."));
}

TEST(WhepTest, OffersThatCannotBeAnsweredEndTheirSession) {
    PeerProcess peer({PeerKind::Aiortc});
    std::string good = offerFrom(peer);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not SDP", "this is not a session description"},
        {"empty", ""},
        {"no audio or video", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
        {"no BUNDLE", webrtc::testing::withoutLines(good, "a=group:BUNDLE")},
        {"no fingerprint", webrtc::testing::withoutLines(good, "a=fingerprint")},
    };
    for (const auto& [name, body] : cases) {
        Fixture f;
        f.handler->SetTracks(f.video, f.audio);
        auto r = call(*f.handler, "POST", "/whep/", body);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.body, "Invalid SDP Offer\n") << name;
        expectCors(r);
        EXPECT_TRUE(f.counts.waitFor({1, 0})) << name;
        EXPECT_EQ(f.handler->sessionCount(), 0u) << name;
        EXPECT_TRUE(f.log.contains("Failed to set remote description")) << name;
    }
}

TEST(WhepTest, OffersAClientSendsAgainAndAgainAreToldOnceAMinute) {
    ManualClock clock;
    Options options;
    options.warningClock = clock.function();
    Fixture f(options);
    auto post = [&](int status) {
        auto r = call(*f.handler, "POST", "/whep/", "this is not a session description");
        EXPECT_EQ(r.status, status);
    };
    for (int i = 0; i < 3; ++i) post(503);
    f.handler->SetTracks(f.video, f.audio);
    for (int i = 0; i < 3; ++i) post(400);
    // A minute on, one more of each is told with the two held back since.
    clock.advance(60s);
    post(400);
    f.handler->SetTracks(nullptr, nullptr);
    post(503);
    // Each failed offer's session ends on a thread of its own.
    EXPECT_TRUE(
        pollUntil([&] { return f.counts.seen().size() == 8 && f.handler->sessionCount() == 0; },
                  kPollLimit, "the end of every failed offer's session"));
    for (const char* line : {"WHEP request rejected: media source tracks are not available.",
                             "Failed to set remote description"}) {
        EXPECT_EQ(f.log.count(line), 2u) << line;
        EXPECT_EQ(f.log.count({line, "repeatsHeldBack=2"}), 1u) << line;
    }
    // The sessions of failed offers end by our hand: no line says they failed or closed.
    EXPECT_EQ(f.log.count("Session entered failed/closed state"), 0u);
}

TEST(WhepTest, AnOfferOverTheServersLimitIsUnreadableAndMakesNoSession) {
    Fixture f;
    f.handler->SetTracks(f.video, f.audio);
    auto r = call(*f.handler, "POST", "/whep/", "", /*bodyTooLarge=*/true);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to read SDP offer\n");
    expectCors(r);
    EXPECT_EQ(f.handler->sessionCount(), 0u);
    EXPECT_TRUE(f.counts.seen().empty());
}

TEST(WhepTest, SessionLivesUntilItsLocationIsDeleted) {
    Fixture f;
    f.handler->SetTracks(f.video, f.audio);
    PeerProcess peer({PeerKind::Aiortc});
    auto r = call(*f.handler, "POST", "/whep/anything", offerFrom(peer));
    ASSERT_EQ(r.status, 201) << r.body;
    expectCors(r);
    EXPECT_EQ(header(r, "Content-Type"), "application/sdp");
    std::string location = header(r, "Location");
    ASSERT_EQ(location.size(), std::string("/whep/").size() + 32);
    EXPECT_EQ(location.find_first_not_of("0123456789abcdef", 6), std::string::npos) << location;
    EXPECT_NE(r.body.find("a=end-of-candidates"), std::string::npos);
    peer.send({{"type", "answer"}, {"sdp", r.body}});
    webrtc::testing::expectDecoding(peer);
    EXPECT_TRUE(f.log.contains("WebRTC session created successfully"));
    EXPECT_TRUE(f.log.waitFor("state=connected"));

    EXPECT_EQ(call(*f.handler, "DELETE", location).status, 204);
    EXPECT_EQ(f.counts.seen(), (std::vector<int>{1, 0}));
    EXPECT_EQ(f.video->bindings(), 0);
    auto again = call(*f.handler, "DELETE", location);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, "Session not found\n");
    peer.send({{"type", "close"}});
    peer.finish(10s);
}

TEST(WhepTest, DeleteWithMoreAfterTheIdentifierEndsThatSession) {
    Fixture f;
    f.handler->SetTracks(f.video, f.audio);
    PeerProcess peer({PeerKind::Aiortc});
    auto r = call(*f.handler, "POST", "/whep/", offerFrom(peer));
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(call(*f.handler, "DELETE", header(r, "Location") + "/x").status, 204);
    EXPECT_EQ(f.handler->sessionCount(), 0u);
}

TEST(WhepTest, AudioOnlyAnswerSendsAudioOnly) {
    Fixture f;
    f.handler->SetTracks(nullptr, f.audio);
    PeerProcess peer({PeerKind::Aiortc});
    auto r = call(*f.handler, "POST", "/whep/", offerFrom(peer));
    ASSERT_EQ(r.status, 201) << r.body;
    std::string video =
        r.body.substr(r.body.find("m=video"), r.body.find("m=audio") - r.body.find("m=video"));
    std::string audio = r.body.substr(r.body.find("m=audio"));
    EXPECT_NE(video.find("a=inactive"), std::string::npos) << video;
    EXPECT_EQ(video.find("a=ssrc:"), std::string::npos) << video;
    EXPECT_NE(audio.find("a=sendonly"), std::string::npos) << audio;
    EXPECT_NE(audio.find("a=ssrc:"), std::string::npos) << audio;
}

TEST(WhepTest, TrackChanges) {
    Fixture f;
    // Nothing to replace: no line, nothing closed.
    f.handler->SetTracks(nullptr, nullptr);
    EXPECT_FALSE(f.log.contains("Media tracks have been updated"));
    f.handler->SetTracks(f.video, f.audio);
    f.handler->SetTracks(f.video, f.audio);
    EXPECT_EQ(f.log.count("Media tracks have been updated by parent server"), 1u);
    EXPECT_TRUE(f.log.contains("hasVideo=true hasAudio=true"));

    // Three sessions (their peers never connect); the media source stops.
    PeerProcess peer({PeerKind::Aiortc});
    std::string offer = withoutCandidates(offerFrom(peer));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 201);
    f.handler->SetTracks(nullptr, nullptr);
    // The three close at once: three reports, the last one 0.
    ASSERT_TRUE(pollUntil([&] { return f.counts.seen().size() >= 6; }, kPollLimit, "six reports"));
    auto seen = f.counts.seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seen.back(), 0);
    EXPECT_TRUE(f.log.contains("Closing all WebRTC sessions"));
    EXPECT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 503);
}

int countEntries(const char* folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// The connect deadline is looked at on the stack's clock, which only the test moves: every session
// lives until the test lets the time pass, however slowly the offers are answered. The offer names
// no candidate, so no session fails its checks meanwhile on the ICE agent's own clock.
TEST(WhepTest, SessionsThatNeverConnectEndByThemselves) {
    constexpr int kPosts = 200;
    Options options;
    options.maxSessions = kPosts + 1;
    options.maxSessionsPerAddress = kPosts + 1;
    options.webrtc.connectTimeout = 1s;
    options.webrtc.tickPeriod = 100ms;
    Fixture f(options);
    ManualClock& clock = f.clock;
    f.handler->SetTracks(f.video, f.audio);
    PeerProcess peer({PeerKind::Aiortc});
    std::string offer = withoutCandidates(offerFrom(peer));
    peer.finish(1ms);
    const int threads = countEntries("/proc/self/task");
    // A first session, so that everything made once per run exists before counting.
    ASSERT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 201);
    clock.advance(2s);
    ASSERT_TRUE(f.counts.waitFor({1, 0}));
    // Failed, then closed by the removal: two lines; the removal threads end just after them.
    ASSERT_TRUE(f.log.waitFor("Session entered failed/closed state, cleaning up.", 2, kPollLimit));
    ASSERT_TRUE(pollUntil([&] { return countEntries("/proc/self/task") == threads; }, kPollLimit,
                          "the end of the first session's removal threads"));
    int fds = countEntries("/proc/self/fd");

    for (int i = 0; i < kPosts; ++i) {
        ASSERT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 201) << i;
    }
    EXPECT_EQ(f.handler->sessionCount(), static_cast<std::size_t>(kPosts));
    EXPECT_GT(countEntries("/proc/self/fd"), fds + kPosts / 2);
    clock.advance(2s);
    EXPECT_TRUE(pollUntil([&] { return f.handler->sessionCount() == 0; }, 20s, "no session"));
    // The last removal reports just after it took its session out.
    EXPECT_TRUE(pollUntil([&] { return f.counts.seen().back() == 0; }, kPollLimit, "a count of 0"));
    EXPECT_TRUE(f.log.waitFor("Session entered failed/closed state, cleaning up.",
                              static_cast<std::size_t>(2 * (kPosts + 1)), 20s));
    EXPECT_TRUE(pollUntil([&] { return countEntries("/proc/self/task") == threads; }, 20s,
                          "the end of the removal threads"));
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

TEST(WhepTest, OffersPastTheSessionLimitAreRefusedUntilASessionEnds) {
    Options options;
    options.maxSessions = 2;
    Fixture f(options);
    f.handler->SetTracks(f.video, f.audio);
    PeerProcess peer({PeerKind::Aiortc});
    std::string offer = withoutCandidates(offerFrom(peer));
    auto first = call(*f.handler, "POST", "/whep/", offer);
    ASSERT_EQ(first.status, 201);
    ASSERT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 201);

    auto refused = call(*f.handler, "POST", "/whep/", offer);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, kNoRoom);
    expectCors(refused);
    EXPECT_EQ(
        f.log.count({"WHEP request rejected: session limit reached.", "limit=2", "refused=1"}), 1u);
    EXPECT_EQ(f.counts.seen(), (std::vector<int>{1, 2}));

    EXPECT_EQ(call(*f.handler, "DELETE", header(first, "Location")).status, 204);
    EXPECT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 201);
    EXPECT_EQ(f.counts.seen(), (std::vector<int>{1, 2, 1, 2}));
}

// An offer whose session makes way for another's while it still gathers is answered 503, as every
// offer that finds no room is: its session is gone, and no answer will come from it.
TEST(WhepTest, AnOfferThatMakesWayWhileItGathersIsAnsweredThatThereIsNoRoom) {
    Options options;
    options.maxSessions = 1;
    // A STUN server that never answers keeps gathering going for long.
    options.stunServer = "stun:10.200.0.77:3478";
    options.webrtc.gatheringTimeout = 60s;
    Fixture f(options);
    f.handler->SetTracks(f.video, f.audio);
    const std::string offer = neverConnectingOffer();
    const auto post = [&](const std::string& from) {
        Request req;
        req.method = "POST";
        req.target = req.path = "/whep/";
        req.body = offer;
        req.remoteAddr = from;
        req.peer = trevanik::testing::peerKey(from);
        auto answered = std::make_shared<std::promise<Response>>();
        f.handler->HandleWhepRequest(req, [answered](Response r) { answered->set_value(r); });
        return answered->get_future();
    };
    auto gathering = post("10.0.0.1:40001");
    ASSERT_TRUE(pollUntil([&] { return f.handler->sessionCount() == 1; }, kPollLimit,
                          "the first offer's session"));
    ASSERT_EQ(gathering.wait_for(200ms), std::future_status::timeout);  // still gathering
    // Its address holds more places than the newcomer's, which holds none.
    auto newcomer = post("10.0.0.2:40001");
    ASSERT_EQ(gathering.wait_for(kPollLimit), std::future_status::ready);
    const Response r = gathering.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kNoRoom);
    expectCors(r);
    EXPECT_TRUE(f.log.waitFor("a session that has not connected makes way for each new offer"));
    // The newcomer's session holds the place.
    EXPECT_TRUE(pollUntil([&] { return f.handler->sessionCount() == 1; }, kPollLimit,
                          "the newcomer's session"));
    EXPECT_EQ(newcomer.wait_for(0s), std::future_status::timeout);  // gathering in its turn
}

// A session whose ICE has not connected a few seconds after its answer gives up its place, long
// before the connection's own time limit. The stack looks at its clock, which only the test moves,
// every tick.
TEST(WhepTest, ASessionWhoseIceDoesNotConnectSoonGivesUpItsPlace) {
    Options options;
    options.webrtc.tickPeriod = 100ms;
    ASSERT_GT(options.webrtc.connectTimeout, 4 * options.iceTimeout);
    Fixture f(options);
    ManualClock& clock = f.clock;
    f.handler->SetTracks(f.video, f.audio);
    ASSERT_EQ(call(*f.handler, "POST", "/whep/", neverConnectingOffer()).status, 201);
    // A second short of the limit, and a whole tick later (the clock looked at twice since it
    // moved): the session is still there.
    const int reads = clock.reads();
    clock.advance(options.iceTimeout - 1s);
    ASSERT_TRUE(pollUntil([&] { return clock.reads() >= reads + 2; }, kPollLimit, "two ticks"));
    EXPECT_EQ(f.handler->sessionCount(), 1u);
    clock.advance(1s);
    EXPECT_TRUE(pollUntil([&] { return f.handler->sessionCount() == 0; }, kPollLimit,
                          "the end of the session"));
    EXPECT_TRUE(f.log.waitFor("ICE did not connect in time"));
    EXPECT_TRUE(f.counts.waitFor({1, 0}));
}

// One address (IPv6: one /64 network) holds a few places, sessions and offers alike; its further
// offers are refused while other addresses are served, and a place it gives back is its again.
TEST(WhepTest, AnAddressHoldsAFewPlaces) {
    Options options;
    options.maxSessionsPerAddress = 2;
    Fixture f(options);
    f.handler->SetTracks(f.video, f.audio);
    const std::string offer = neverConnectingOffer();
    struct Post {
        const char* from;
        int status;
    };
    const Post posts[] = {
        {"10.0.0.1:40001", 201},          {"10.0.0.1:40002", 201},
        {"10.0.0.1:40003", 503},          {"10.0.0.2:40001", 201},
        {"[2001:db8:1:2::1]:40001", 201}, {"[2001:db8:1:2:ffff::9]:40001", 201},
        {"[2001:db8:1:2::7]:40002", 503}, {"[2001:db8:1:3::1]:40001", 201},
        {"[::ffff:10.0.0.1]:40004", 503},
    };
    std::string location;
    for (const auto& p : posts) {
        auto r = call(*f.handler, "POST", "/whep/", offer, false, p.from);
        EXPECT_EQ(r.status, p.status) << p.from;
        if (r.status == 503) {
            EXPECT_EQ(r.body, kNoRoomForAddress) << p.from;
        }
        if (r.status == 201 && location.empty()) location = header(r, "Location");
    }
    EXPECT_EQ(f.handler->sessionCount(), 6u);
    EXPECT_EQ(f.log.count({"WHEP request rejected: address limit reached.", "limit=2"}), 1u);
    EXPECT_EQ(call(*f.handler, "DELETE", location).status, 204);
    EXPECT_EQ(call(*f.handler, "POST", "/whep/", offer, false, "10.0.0.1:40005").status, 201);
}

// Forty addresses renew offers that never connect every four seconds, more than the places there
// are: a session that has not connected makes way for each offer of an address that holds fewer,
// the oldest of the address that holds the most first. So the console's real offer is answered
// every time, and a viewer that has connected keeps its place throughout.
TEST(WhepTest, OffersThatNeverConnectFromManyAddressesLeaveRoomForTheConsole) {
    constexpr int kAttackers = 40;
    constexpr int kRounds = 10;
    Options options;
    options.webrtc.tickPeriod = 100ms;
    ASSERT_LT(options.maxSessions, kAttackers);
    Fixture f(options);
    f.handler->SetTracks(f.video, f.audio);
    PeerProcess viewer({PeerKind::Aiortc});
    auto watching = call(*f.handler, "POST", "/whep/", offerFrom(viewer), false, "10.2.0.1:4000");
    ASSERT_EQ(watching.status, 201) << watching.body;
    viewer.send({{"type", "answer"}, {"sdp", watching.body}});
    ASSERT_TRUE(webrtc::testing::expectDecoding(viewer));
    PeerProcess console({PeerKind::Aiortc});
    const std::string consoleOffer = offerFrom(console);
    const std::string neverConnects = withoutCandidates(consoleOffer);

    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int a = 1; a <= kAttackers; ++a) {
            const auto r = call(*f.handler, "POST", "/whep/", neverConnects, false,
                                "10.1.0." + std::to_string(a) + ":5000");
            EXPECT_TRUE(r.status == 201 || r.status == 503) << r.status;
        }
        const auto r = call(*f.handler, "POST", "/whep/", consoleOffer, false, "10.3.0.1:6000");
        if (r.status == 201) {
            ++answered;
            EXPECT_EQ(call(*f.handler, "DELETE", header(r, "Location")).status, 204);
        }
        f.clock.advance(4s);
    }
    EXPECT_EQ(answered, kRounds);
    EXPECT_TRUE(f.log.contains("a session that has not connected makes way for each new offer"));
    // The viewer's session is where it was.
    EXPECT_EQ(call(*f.handler, "DELETE", header(watching, "Location")).status, 204);
}

// The soft limit on open descriptors, set so that exactly `free` numbers below it are unused; the
// old limit comes back at the end.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int free) {
        getrlimit(RLIMIT_NOFILE, &old_);
        std::set<int> used;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (const dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') used.insert(std::atoi(entry->d_name));
            }
            used.erase(dirfd(dir));
            closedir(dir);
        }
        int lowest = 0;
        for (int unused = 0;; ++lowest) {
            if (used.count(lowest)) continue;
            if (unused++ == free) break;
        }
        rlimit lowered = old_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        ok_ = !used.empty() && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    bool ok_ = false;
};

TEST(WhepTest, OffersThatFindTooFewDescriptorsAreRefusedAndTheProcessGoesOn) {
    Fixture f;
    f.handler->SetTracks(f.video, f.audio);
    PeerProcess peer({PeerKind::Aiortc});
    std::string offer = offerFrom(peer);
    // None at all: the ICE agent's own descriptor would end the process inside GLib.
    for (int free : {0, 10}) {
        Response r;
        {
            DescriptorLimit limit(free);
            ASSERT_TRUE(limit.ok());
            r = call(*f.handler, "POST", "/whep/", offer);
        }
        EXPECT_EQ(r.status, 503) << free;
        EXPECT_EQ(r.body, kNoRoom) << free;
        expectCors(r);
    }
    // Refused twice within the minute: one line, the second refusal counted for the next line.
    EXPECT_EQ(f.log.count({"WHEP request rejected: too few file descriptors left.", "refused=1"}),
              1u);
    EXPECT_EQ(f.log.count("WHEP request rejected: too few file descriptors left."), 1u);
    EXPECT_TRUE(f.counts.seen().empty());
    EXPECT_EQ(call(*f.handler, "POST", "/whep/", offer).status, 201);
}

TEST(WhepTest, PeerWithAnotherCertificateIsDroppedWithoutMedia) {
    Fixture f;
    f.handler->SetTracks(f.video, f.audio);
    PeerOptions options{PeerKind::Aiortc};
    options.wrongFingerprint = true;
    PeerProcess peer(options);
    auto r = call(*f.handler, "POST", "/whep/", offerFrom(peer));
    ASSERT_EQ(r.status, 201);
    peer.send({{"type", "answer"}, {"sdp", r.body}});
    EXPECT_TRUE(f.counts.waitFor({1, 0}, 15s));
    EXPECT_TRUE(f.log.contains("the peer's certificate does not match its fingerprint"));
    EXPECT_EQ(f.video->bindings(), 0);
    EXPECT_EQ(f.audio->bindings(), 0);
}

TEST(WhepInTheWebServer, FollowsTheMediaSourceAndPublishesTheCount) {
    namespace ev = trevanik::eventbus;
    webserver::testing::TestServer s;
    webserver::testing::Recorder<ev::WebRTCConnectionsChanged> counts(*s.bus);
    auto video = std::make_shared<TestTrack>(MediaKind::Video);
    auto audio = std::make_shared<TestTrack>(MediaKind::Audio);
    PeerProcess peer({PeerKind::Aiortc});
    std::string offer = offerFrom(peer);
    auto post = [&] {
        return webserver::testing::curl({"-X", "POST", "-H", "Content-Type: application/sdp",
                                         "--data-binary", offer, s.base + "/whep/"});
    };
    EXPECT_EQ(post().status, 503);

    ev::Publish(*s.bus, ev::MediaSourceReady{GoTime::now(), video, audio, nullptr, "cam", "mic"});
    auto created = post();
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("Content-Type"), "application/sdp");
    EXPECT_EQ(created.header("Access-Control-Expose-Headers"), "Location");
    std::string location = created.header("Location");
    ASSERT_TRUE(counts.waitCount(1));
    EXPECT_EQ(counts.items().back().Count, 1);

    auto deleted = webserver::testing::curl({"-X", "DELETE", s.base + location});
    EXPECT_EQ(deleted.status, 204);
    ASSERT_TRUE(counts.waitCount(2));
    EXPECT_EQ(counts.items().back().Count, 0);

    // A live session ends when the media source stops, and new POSTs are refused.
    ASSERT_EQ(post().status, 201);
    ev::Publish(*s.bus, ev::MediaSourceStopped{GoTime::now(), "virtual camera stopped"});
    ASSERT_TRUE(counts.waitCount(4));
    EXPECT_EQ(counts.items().back().Count, 0);
    EXPECT_EQ(post().status, 503);
}

// Holds every publication of the session count until opened.
class CountGate {
  public:
    explicit CountGate(eventbus::EventBus& bus) {
        auto sub = eventbus::Subscribe<eventbus::WebRTCConnectionsChanged>(
            bus, "Gate", [this](const eventbus::WebRTCConnectionsChanged&) {
                std::unique_lock lock(mu_);
                held_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return open_; });
            });
        if (sub.ok()) unsubscribe_ = sub.value();
    }
    ~CountGate() {
        open();
        if (unsubscribe_) unsubscribe_();
    }
    bool waitHeld(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool open_ = false;
    eventbus::UnsubscribeFunc unsubscribe_;
};

TEST(WhepInTheWebServer, OfferHandlingNeverHoldsTheServersThreads) {
    namespace ev = trevanik::eventbus;
    config::WebServerConfig cfg;
    cfg.IOThreads = 2;
    webserver::testing::TestServer s(cfg);
    PeerProcess peer({PeerKind::Aiortc});
    std::string offer = offerFrom(peer);
    ev::Publish(*s.bus, ev::MediaSourceReady{
                            GoTime::now(), std::make_shared<TestTrack>(MediaKind::Video),
                            std::make_shared<TestTrack>(MediaKind::Audio), nullptr, "cam", "mic"});
    CountGate gate(*s.bus);
    // More offers than the server has threads; the first stops inside its handling.
    std::vector<std::future<webserver::testing::HttpResult>> posts;
    for (int i = 0; i < cfg.IOThreads + 1; ++i) {
        posts.push_back(std::async(std::launch::async, [&] {
            // Answered only once the gate opens: more time than curl's usual limit.
            return webserver::testing::curl(
                {"--max-time", "60", "-X", "POST", "--data-binary", offer, s.base + "/whep/"});
        }));
    }
    ASSERT_TRUE(gate.waitHeld(10s));
    EXPECT_EQ(webserver::testing::curl({s.base + "/"}).status, 200);
    gate.open();
    for (auto& p : posts) EXPECT_EQ(p.get().status, 201);
}

}  // namespace
}  // namespace trevanik::webserver::whep
