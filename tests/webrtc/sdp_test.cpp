// Reading offers, choosing what to answer, and writing the answer.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/webrtc/sdp_text.h"
#include "webrtc/negotiation.h"
#include "webrtc/sdp.h"

namespace webrtc {
namespace {

// A hash name followed by 32 colon-separated uppercase hex bytes, the length of a SHA-256 digest.
// It is also compared with formatFingerprint's output, so that output must use this exact form.
const char* kFingerprint =
    "sha-256 26:03:B4:D9:97:0C:12:AC:DD:A4:05:6D:77:E8:03:74:8B:B5:2C:5A:FE:12:E3:54:7D:15:9E:"
    "DF:88:54:2F:78";

// A browser's offer cut down to what matters: bundled video (VP8 after H264) and audio.
std::string browserOffer() {
    // Payload types 102 H264, 96 VP8 and 97 rtx in that order, with four rtcp-fb lines on 96, then
    // audio with 111 opus and 0 PCMU. Only the video section has a candidate. Both sections are
    // recvonly with setup actpass, so several tests below edit one line of this text to build a
    // case.
    return std::string(
               "v=0\r\n"
               "o=- 915617000467570921 2 IN IP4 127.0.0.1\r\n"
               "s=-\r\nt=0 0\r\n"
               "a=group:BUNDLE 0 1\r\n"
               "a=msid-semantic: WMS\r\n"
               "m=video 9 UDP/TLS/RTP/SAVPF 102 96 97\r\n"
               "c=IN IP4 0.0.0.0\r\n"
               "a=candidate:3535793158 1 udp 2113937151 abc.local 47161 typ host generation 0\r\n"
               "a=ice-ufrag:O9uc\r\na=ice-pwd:qTuWvz6Ito3pMzVUZu972P0S\r\n"
               "a=fingerprint:") +
           kFingerprint +
           "\r\n"
           "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
           "a=rtpmap:102 H264/90000\r\n"
           "a=fmtp:102 packetization-mode=1;profile-level-id=42001f\r\n"
           "a=rtpmap:96 VP8/90000\r\n"
           "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 nack\r\n"
           "a=rtcp-fb:96 nack pli\r\n"
           "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:O9uc\r\na=ice-pwd:qTuWvz6Ito3pMzVUZu972P0S\r\n"
           "a=fingerprint:" +
           kFingerprint +
           "\r\n"
           "a=setup:actpass\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
           "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
           "a=rtpmap:0 PCMU/8000\r\n";
}

// Each search resumes after the inserted text, so a replacement that contains the searched text,
// as the helpers below use, is not expanded again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

using testing::withoutLines;

// A section's planned sender is an index into this list: 0 for the video track, 1 for the audio
// track.
const std::vector<MediaKind> kVideoAndAudio = {MediaKind::Video, MediaKind::Audio};

// Codecs keep their m= line order, so VP8 sits at index 1. The audio channel count comes from the
// trailing /2 of opus/48000/2, and fmtp text is kept verbatim.
TEST(SdpTest, ReadsABrowserOffer) {
    auto offer = sdp::parse(browserOffer());
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1"}));
    ASSERT_EQ(offer->media.size(), 2u);
    const auto& video = offer->media[0];
    EXPECT_EQ(video.kind, "video");
    EXPECT_EQ(video.mid, "0");
    EXPECT_EQ(video.direction, sdp::Direction::RecvOnly);
    EXPECT_TRUE(video.rtcpMux);
    EXPECT_EQ(video.iceUfrag, "O9uc");
    ASSERT_TRUE(video.fingerprint);
    EXPECT_EQ(sdp::formatFingerprint(*video.fingerprint), kFingerprint);
    ASSERT_EQ(video.codecs.size(), 3u);
    EXPECT_EQ(video.codecs[1].name, "VP8");
    EXPECT_EQ(video.codecs[1].payloadType, 96);
    EXPECT_EQ(video.codecs[1].feedback.size(), 4u);
    EXPECT_EQ(video.candidates.size(), 1u);
    EXPECT_EQ(offer->media[1].codecs[0].channels, 2);
    EXPECT_EQ(offer->media[1].codecs[0].fmtp, "minptime=10;useinbandfec=1");
}

TEST(SdpTest, SessionLevelValuesReachEverySection) {
    // aiortc and others may write ICE credentials, fingerprint and role once for all sections.
    std::string text = browserOffer();
    // The credentials and fingerprint are stripped from both sections. The replacement below puts
    // them in place of the msid-semantic line, which comes before the first m= line, making them
    // session-level values.
    text = withoutLines(text, "a=ice-ufrag");
    text = withoutLines(text, "a=ice-pwd");
    text = withoutLines(text, "a=fingerprint");
    text = replaced(text, "a=msid-semantic: WMS\r\n",
                    std::string("a=ice-ufrag:sess\r\na=ice-pwd:sessionpassword0123456\r\n"
                                "a=fingerprint:") +
                        kFingerprint + "\r\n");
    auto offer = sdp::parse(text);
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    for (const auto& m : offer->media) {
        EXPECT_EQ(m.iceUfrag, "sess");
        EXPECT_TRUE(m.fingerprint);
    }
}

TEST(SdpTest, RefusesTextThatIsNotADescription) {
    // Each body fails for one reason: no v= line first, an m= line without port and protocol, an
    // rtpmap without a clock rate, non-hex fingerprint digits, a digest too short, or a line
    // without the key=value form.
    const std::vector<std::string> bodies = {
        "",
        "hello world",
        "{\"type\":\"offer\",\"sdp\":\"v=0\"}",
        "o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\n",  // v=0 must come first
        "v=0\r\nm=video\r\n",                   // a media line without port and protocol
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8\r\n",
        "v=0\r\na=fingerprint:sha-256 XY:00\r\n",
        std::string("v=0\r\n") + "a=fingerprint:sha-256 26:03\r\n",  // too short a digest
        "v=0\r\nthis is not a line\r\n",
    };
    for (const auto& body : bodies) {
        EXPECT_FALSE(sdp::parse(body).ok()) << body;
    }
}

// Each limit on what one offer may hold: reached, the offer reads; one more, it is refused.
TEST(SdpTest, RefusesDescriptionsOverItsLimits) {
    // Builds n CRLF-terminated lines from line(i) for i in 0..n-1.
    auto lines = [](std::size_t n, const std::function<std::string(std::size_t)>& line) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += line(i) + "\r\n";
        return out;
    };
    // Added to a browser's offer, which has two sections, one candidate and, in its video
    // section, three codecs and four feedback lines.
    const std::string video = "a=rtcp-fb:96 nack pli\r\n";
    // Adds n - 2 application sections before the audio section, giving n in all. n must be at
    // least 2, since the subtraction is unsigned.
    auto withSections = [&](std::size_t n) {
        return replaced(browserOffer(), "m=audio", lines(n - 2, [](std::size_t) {
                                                       return "m=application 9 UDP/DTLS/SCTP x";
                                                   }) + "m=audio");
    };
    // Inserted after the video section's one "nack pli" feedback line, so the added candidates
    // land in the video section beside the existing one. Each gets its own foundation and port.
    auto withCandidates = [&](std::size_t n) {
        return replaced(browserOffer(), video, video + lines(n - 1, [](std::size_t i) {
                                                   return "a=candidate:" + std::to_string(i) +
                                                          " 1 udp 1 10.0.0.1 " +
                                                          std::to_string(1000 + i) + " typ host";
                                               }));
    };
    // Three codecs are already in the video section, so n - 3 rtpmap lines bring the count to n.
    auto withCodecs = [&](std::size_t n) {
        return replaced(browserOffer(), video, video + lines(n - 3, [](std::size_t i) {
                                                   return "a=rtpmap:" + std::to_string(i) +
                                                          " X/90000";
                                               }));
    };
    // Wildcard feedback lines bring the video section's four feedback lines up to n.
    auto withFeedback = [&](std::size_t n) {
        return replaced(browserOffer(), video,
                        video + lines(n - 4, [](std::size_t) { return "a=rtcp-fb:* nack"; }));
    };
    struct Case {
        std::string name;
        std::function<std::string(std::size_t)> offer;
        std::size_t limit;
        std::string error;
    };
    // The expected texts spell out the limits 16, 256, 128 and 256, so changing a constant also
    // means changing its text here.
    const std::vector<Case> cases = {
        {"media sections", withSections, sdp::kMaxMediaSections, "more than 16 media sections"},
        {"candidates", withCandidates, sdp::kMaxCandidates, "more than 256 candidates"},
        {"codecs", withCodecs, sdp::kMaxCodecsPerSection,
         "more than 128 codecs in a media section"},
        {"feedback", withFeedback, sdp::kMaxFeedbackPerSection,
         "more than 256 feedback lines in a media section"},
    };
    // Exactly at the limit the offer must parse; one over, it must fail with an error that names
    // that limit.
    for (const auto& c : cases) {
        auto reached = sdp::parse(c.offer(c.limit));
        EXPECT_TRUE(reached.ok()) << c.name << ": " << reached.error().text();
        auto over = sdp::parse(c.offer(c.limit + 1));
        ASSERT_FALSE(over.ok()) << c.name;
        EXPECT_NE(over.error().text().find(c.error), std::string::npos) << over.error().text();
    }
}

TEST(NegotiationTest, PicksOurCodecsWithTheOffersNumbers) {
    // A browser that numbers VP8 120 and Opus 109 must get exactly those numbers back.
    std::string text =
        replaced(replaced(browserOffer(), ":96 ", ":120 "), " 102 96 97", " 102 120 97");
    text = replaced(replaced(text, ":111 ", ":109 "), " 111 0", " 109 0");
    auto offer = sdp::parse(text);
    ASSERT_TRUE(offer.ok());
    auto plan = negotiate(*offer, kVideoAndAudio, defaultCodecs());
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    ASSERT_EQ(plan->sections.size(), 2u);
    const auto& video = plan->sections[0];
    EXPECT_TRUE(video.accepted);
    EXPECT_EQ(video.sender, 0u);
    ASSERT_EQ(video.codecs.size(), 1u);
    EXPECT_EQ(video.codecs[0].MimeType, "video/VP8");
    EXPECT_EQ(video.codecs[0].PayloadType, 120);
    // Only the feedback both sides know.
    EXPECT_EQ(video.codecs[0].RTCPFeedback,
              (std::vector<RTCPFeedback>{{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}));
    EXPECT_EQ(plan->sections[1].codecs.at(0).PayloadType, 109);
    EXPECT_EQ(plan->sections[1].sender, 1u);
    // The offer's setup:actpass lets us take the active role, so we start the DTLS handshake.
    EXPECT_TRUE(plan->dtlsClient);
    EXPECT_EQ(plan->remoteUfrag, "O9uc");
}

TEST(NegotiationTest, OffersItCannotAnswer) {
    struct Case {
        const char* name;
        std::string offer;
        const char* error;
    };
    // This offer also lacks a fingerprint, so the expected text depends on the audio/video check
    // running before the fingerprint check.
    std::string appOnly =
        "v=0\r\na=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=mid:0\r\na=ice-ufrag:x\r\na=ice-pwd:y\r\n";
    // VP8's rtpmap is removed and audio is rejected with port 0, so only H264 is left, and
    // defaultCodecs offers nothing it can send there.
    std::string h264Only =
        replaced(withoutLines(browserOffer(), "a=rtpmap:96"), "m=audio 9", "m=audio 0");
    const std::vector<Case> cases = {
        {"no BUNDLE", withoutLines(browserOffer(), "a=group"), "the offer has no BUNDLE group"},
        {"no fingerprint", withoutLines(browserOffer(), "a=fingerprint"),
         "the offer has no DTLS fingerprint"},
        {"no ICE credentials", withoutLines(browserOffer(), "a=ice-pwd"),
         "the offer has no ICE credentials"},
        {"no rtcp-mux", withoutLines(browserOffer(), "a=rtcp-mux"),
         "the offer does not multiplex RTP and RTCP (a=rtcp-mux)"},
        {"no audio or video", appOnly, "the offer has no audio or video section"},
        {"no codec we send", h264Only,
         "the offer has no bundled audio or video section with a codec we send"},
        {"bad DTLS role", replaced(browserOffer(), "a=setup:actpass", "a=setup:holdconn"),
         "the offer's DTLS role \"holdconn\" is not valid"},
    };
    for (const auto& c : cases) {
        auto offer = sdp::parse(c.offer);
        // Every case must parse, so each refusal comes from negotiate, and its text is compared
        // exactly.
        ASSERT_TRUE(offer.ok()) << c.name << ": " << offer.error().text();
        auto plan = negotiate(*offer, kVideoAndAudio, defaultCodecs());
        ASSERT_FALSE(plan.ok()) << c.name;
        EXPECT_EQ(plan.error().text(), c.error) << c.name;
    }
}

// Tracks go only to accepted sections the peer will receive on. A sendonly section is accepted but
// gets no sender, and a section outside the bundle or at port 0 is not accepted. With only an
// audio track, that track is index 0. An offer of setup:active makes us the DTLS server.
TEST(NegotiationTest, SectionsAndSenders) {
    struct Case {
        const char* name;
        std::string offer;
        std::vector<MediaKind> senders;
        std::vector<bool> accepted;
        std::vector<int> sender;  // -1: none
        bool dtlsClient = true;
    };
    const std::vector<Case> cases = {
        {"audio track only", browserOffer(), {MediaKind::Audio}, {true, true}, {-1, 0}},
        {"no tracks", browserOffer(), {}, {true, true}, {-1, -1}},
        {"peer only sends video",
         replaced(browserOffer(), "a=mid:0\r\na=recvonly", "a=mid:0\r\na=sendonly"),
         kVideoAndAudio,
         {true, true},
         {-1, 1}},
        {"video outside the bundle",
         replaced(browserOffer(), "BUNDLE 0 1", "BUNDLE 1"),
         kVideoAndAudio,
         {false, true},
         {-1, 1}},
        {"video rejected by the peer",
         replaced(browserOffer(), "m=video 9", "m=video 0"),
         kVideoAndAudio,
         {false, true},
         {-1, 1}},
        {"peer starts the handshake",
         replaced(browserOffer(), "a=setup:actpass", "a=setup:active"),
         kVideoAndAudio,
         {true, true},
         {0, 1},
         false},
    };
    for (const auto& c : cases) {
        auto offer = sdp::parse(c.offer);
        ASSERT_TRUE(offer.ok()) << c.name;
        auto plan = negotiate(*offer, c.senders, defaultCodecs());
        ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().text();
        for (std::size_t i = 0; i < c.accepted.size(); ++i) {
            EXPECT_EQ(plan->sections[i].accepted, c.accepted[i]) << c.name << " section " << i;
            // An unset sender becomes -1 to match the case table.
            int sender =
                plan->sections[i].sender ? static_cast<int>(*plan->sections[i].sender) : -1;
            EXPECT_EQ(sender, c.sender[i]) << c.name << " section " << i;
        }
        EXPECT_EQ(plan->dtlsClient, c.dtlsClient) << c.name;
    }
}

TEST(NegotiationTest, BundleTransportComesFromTheFirstBundledSection) {
    // aiortc gives every section credentials of its own; the bundle uses the first section's.
    std::string text = browserOffer();
    // This finds the audio section's ufrag line. The 16 below is the length of "a=ice-ufrag:O9uc",
    // so the replacement keeps the text the same length.
    auto second = text.find("a=ice-ufrag:O9uc", text.find("m=audio"));
    text.replace(second, 16, "a=ice-ufrag:zzzz");
    auto offer = sdp::parse(text);
    ASSERT_TRUE(offer.ok());
    auto plan = negotiate(*offer, kVideoAndAudio, defaultCodecs());
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->remoteUfrag, "O9uc");
    // The offer's only candidate is in the video section, the first bundled one.
    EXPECT_EQ(plan->remoteCandidates.size(), 1u);
}

TEST(SdpTest, AnswerReadsBackAsWritten) {
    auto offer = sdp::parse(replaced(browserOffer(), "BUNDLE 0 1", "BUNDLE 1"));
    ASSERT_TRUE(offer.ok());
    auto plan = negotiate(*offer, kVideoAndAudio, defaultCodecs());
    ASSERT_TRUE(plan.ok());
    sdp::Answer a;
    a.sessionId = 42;
    a.iceUfrag = "ufrg";
    a.icePwd = "passwordpasswordpassword";
    // The offer's fingerprint is reused only to have a well-formed value to write.
    a.fingerprint = *offer->media[0].fingerprint;
    a.setup = "active";
    for (std::size_t i = 0; i < offer->media.size(); ++i) {
        sdp::AnswerMedia m;
        // This points into offer->media, so the offer must outlive the write and its vector must
        // not change before it.
        m.offered = &offer->media[i];
        m.accepted = plan->sections[i].accepted;
        m.codecs = plan->sections[i].codecs;
        m.direction = sdp::Direction::SendOnly;
        m.sender = sdp::AnswerSender{1234, "cname", "stream", "track"};
        a.media.push_back(m);
    }
    a.candidates = {"candidate:1 1 UDP 2015363327 10.200.0.1 40000 typ host"};
    a.endOfCandidates = true;
    a.defaultAddress = "10.200.0.1";
    a.defaultPort = 40000;
    // Video is outside the bundle and so not accepted. It is written with port 0 but keeps its
    // mid. The accepted audio section gets the default port, the candidates and the
    // end-of-candidates line.
    std::string text = sdp::write(a);
    auto back = sdp::parse(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->bundle, std::vector<std::string>{"1"});
    ASSERT_EQ(back->media.size(), 2u);
    EXPECT_EQ(back->media[0].port, 0);  // not bundled: rejected
    EXPECT_EQ(back->media[0].mid, "0");
    const auto& audio = back->media[1];
    EXPECT_EQ(audio.port, 40000);
    EXPECT_EQ(audio.direction, sdp::Direction::SendOnly);
    EXPECT_EQ(audio.setup, "active");
    EXPECT_TRUE(audio.rtcpMux);
    EXPECT_EQ(audio.iceUfrag, "ufrg");
    ASSERT_EQ(audio.codecs.size(), 1u);
    EXPECT_EQ(audio.codecs[0].name, "opus");
    EXPECT_EQ(audio.codecs[0].channels, 2);
    EXPECT_EQ(audio.candidates, a.candidates);
    // The sender's SSRC, stream and track come out as one a=ssrc msid line.
    EXPECT_NE(text.find("a=ssrc:1234 msid:stream track\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=end-of-candidates\r\n"), std::string::npos);
}

}  // namespace
}  // namespace webrtc
