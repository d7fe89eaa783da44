// Hostile clients against the real program, one table per surface: each row is an attack with the
// answer it gets, and everyone else is still served afterwards.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/message_flood.h"
#include "tests/webserver/support.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using webserver::testing::clientFrame;
using webserver::testing::clientTextFrame;
using webserver::testing::parseServerFrames;
using webserver::testing::RawConn;
using webserver::testing::ServerFrames;

constexpr auto kLimit = 20s;
// Far below the 30 s in which a request must arrive: an answer within it came at once.
constexpr auto kAtOnce = 5s;

constexpr const char* kSlowReaderDropped =
    "WARN [webserver]: Connection send buffer full, dropping message";

const std::string kGetSchedule = clientTextFrame(R"({"action":"getSchedule","payload":{}})");

// What a browser that behaves gets: the whole schedule when it asks.
std::string scheduleFor(const TrevanikProcess& t, const std::string& from) {
    auto c = t.webSocket(from);
    if (!c || !c->send(kGetSchedule)) return "no connection";
    // The schedule's own last bytes close the message.
    ServerFrames frames = parseServerFrames(c->readUntil("]}}", kAtOnce));
    return frames.texts.empty() ? "no message" : frames.texts.front();
}

struct HeaderAttack {
    const char* name;
    std::string fields;  // header lines after "Host"
    const char* answer;  // the status line
};

TEST(HostileClients, RequestHeadersOverWhatAFieldOrTheHeaderMayHoldAre431AtOnce) {
    TrevanikProcess t(R"("maxMessageBytes": 16384)");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    auto fieldsOf = [](int count, std::size_t each) {
        std::string fields;
        for (int i = 0; i < count; ++i) {
            fields += "X-Part-" + std::to_string(i) + ": " + std::string(each, 'p') + "\r\n";
        }
        return fields;
    };
    const HeaderAttack attacks[] = {
        {"a value of 70 KB", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a header of 70 KB in fields of 7 KB", fieldsOf(10, 7 * 1024),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a name of 70 KB", std::string(70 * 1024, 'n') + ": v\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"2 MB of header in fields of 60 KB", fieldsOf(35, 60 * 1024),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a value just within the 64 KiB header",
         "X-Big: " + std::string(64 * 1024 - 200, 'a') + "\r\n", "HTTP/1.1 200 OK"},
    };
    std::size_t refused = 0;
    for (const auto& attack : attacks) {
        RawConn c(t.port(), "127.0.0.2");
        // Sent the way a client does: the whole request, with no pause for an answer.
        ASSERT_TRUE(
            c.send("GET / HTTP/1.1\r\nHost: " + t.host() + "\r\n" + attack.fields + "\r\n"));
        EXPECT_THAT(c.readUntil("\r\n\r\n", kAtOnce), StartsWith(attack.answer)) << attack.name;
        if (std::string(attack.answer).find("431") != std::string::npos) ++refused;
        EXPECT_EQ(t.get("127.0.0.3"), "HTTP/1.1 200 OK") << attack.name;
    }
    EXPECT_TRUE(t.waitFor("DEBUG [webserver]: Request header too large", refused));
    EXPECT_EQ(t.count("ERROR [webserver]"), 0u) << t.output();
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

const std::string kGetStatus = clientTextFrame(R"({"action":"getStatus","payload":{}})");
constexpr std::string_view kCurrentStatus = R"({"action":"currentStatus",)";

// A WebSocket from the address that has asked for the status and got it; none when it could not.
std::unique_ptr<RawConn> talkedWebSocket(const TrevanikProcess& t, const std::string& from) {
    auto c = t.webSocket(from);
    if (!c || !c->send(kGetStatus)) return nullptr;
    const bool answered = c->readUntil(std::string(kCurrentStatus), kAtOnce).find(kCurrentStatus) !=
                          std::string::npos;
    return answered ? std::move(c) : nullptr;
}

struct ConnectionAttack {
    const char* name;
    // Each row from an address of its own: the server sees the last row's connections close a
    // little later, on a busy machine after the next row has begun.
    const char* from;
    // One connection of the kind, from the address; none when it could not be made.
    std::function<std::unique_ptr<RawConn>(const TrevanikProcess&, const std::string& from)> open;
    // What a newcomer of the same address meets once the address holds its share of these.
    enum class AtShare {
        Refused,   // they keep their places: it is closed at once
        MakesWay,  // it is served, in the place of the one idle longest
        Served,    // it is served: the server kept fewer of them open
    } atShare = AtShare::Refused;
};

// An address at its share gets a new connection only in the place of one of its own that has
// nothing in progress, the longest idle; with all of its own busy the new one is closed at once.
// Other addresses are served throughout.
TEST(HostileClients, OneAddressFillsOnlyItsOwnShareOfConnections) {
    constexpr int kPerAddress = 4;
    TrevanikProcess t(R"("maxConnectionsPerAddress": )" + std::to_string(kPerAddress));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    const auto raw = [](const TrevanikProcess& t, const std::string& from) {
        auto c = std::make_unique<RawConn>(t.port(), from);
        return c->connected() ? std::move(c) : nullptr;
    };
    const ConnectionAttack attacks[] = {
        {"WebSockets that have talked", "127.0.0.2",
         [](const TrevanikProcess& t, const std::string& from) {
             return talkedWebSocket(t, from);
         }},
        {"WebSockets that stay silent", "127.0.0.7",
         [](const TrevanikProcess& t, const std::string& from) { return t.webSocket(from); },
         ConnectionAttack::AtShare::MakesWay},
        {"connections that never send a request", "127.0.0.4", raw,
         ConnectionAttack::AtShare::MakesWay},
        {"connections kept alive after a request", "127.0.0.5",
         [raw](const TrevanikProcess& t, const std::string& from) {
             auto c = raw(t, from);
             if (!c || !c->send("GET / HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n")) {
                 return std::unique_ptr<RawConn>();
             }
             return c->readUntil("</html>", kAtOnce).find("</html>") == std::string::npos
                        ? nullptr
                        : std::move(c);
         },
         // Near its share the address's answers close their connections.
         ConnectionAttack::AtShare::Served},
    };
    for (const auto& attack : attacks) {
        std::vector<std::unique_ptr<RawConn>> held;
        for (int i = 0; i < kPerAddress; ++i) {
            held.push_back(attack.open(t, attack.from));
            ASSERT_NE(held.back(), nullptr) << attack.name << " " << i;
        }
        if (attack.atShare == ConnectionAttack::AtShare::Refused) {
            // The address's next connection is closed before it can send anything.
            RawConn refused(t.port(), attack.from);
            bool closed = false;
            EXPECT_EQ(refused.readUntilClosed(kAtOnce, &closed), "") << attack.name;
            EXPECT_TRUE(closed) << attack.name;
        } else {
            EXPECT_EQ(t.get(attack.from), "HTTP/1.1 200 OK") << attack.name;
        }
        if (attack.atShare == ConnectionAttack::AtShare::MakesWay) {
            bool closed = false;
            held.front()->readUntilClosed(kAtOnce, &closed);
            EXPECT_TRUE(closed) << attack.name << ": the one idle longest made way";
        }
        // Everybody else gets the console and its WebSocket.
        EXPECT_EQ(t.get("127.0.0.3"), "HTTP/1.1 200 OK") << attack.name;
        EXPECT_NE(t.webSocket("127.0.0.3"), nullptr) << attack.name;
        held.clear();
        EXPECT_TRUE(t.serves(attack.from)) << attack.name;
    }
    // Refused once, told once a minute.
    EXPECT_EQ(t.count("Too many connections from one address; closing its new ones at once "
                      "address=127.0.0.2 limit=4 refused=1"),
              1u)
        << t.output();
    EXPECT_EQ(t.count("Too many connections from one address; closing its new ones"), 1u);
    EXPECT_EQ(t.stop(), 0);
}

// Ten addresses fill every place with their full share, of a kind that keeps its place against
// a newcomer of its own address: new clients from other addresses still get in at once, as one
// of the crowd makes way for each, and a console connected before keeps its connection.
TEST(HostileClients, TenAddressesFillingEveryPlaceKeepNoOtherClientOut) {
    constexpr int kAddresses = 10;
    constexpr int kPerAddress = 4;
    // The console's place besides the crowd's.
    TrevanikProcess t(R"("maxConnectionsPerAddress": )" + std::to_string(kPerAddress) +
                      R"(, "maxConnections": )" + std::to_string(kAddresses * kPerAddress + 1));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    auto console = talkedWebSocket(t, "127.0.0.20");
    ASSERT_NE(console, nullptr);
    const ConnectionAttack attacks[] = {
        {"WebSockets that have talked", "127.0.1.",
         [](const TrevanikProcess& t, const std::string& from) {
             return talkedWebSocket(t, from);
         }},
        {"request bodies trickling in", "127.0.2.",
         [](const TrevanikProcess& t, const std::string& from) {
             auto c = std::make_unique<RawConn>(t.port(), from);
             const bool sent =
                 c->send("POST /whep/ HTTP/1.1\r\nHost: " + t.host() +
                         "\r\nContent-Type: application/sdp\r\nContent-Length: 5000\r\n\r\nv");
             return sent ? std::move(c) : nullptr;
         }},
    };
    for (const auto& attack : attacks) {
        std::vector<std::unique_ptr<RawConn>> crowd;
        for (int a = 1; a <= kAddresses; ++a) {
            for (int i = 0; i < kPerAddress; ++i) {
                crowd.push_back(attack.open(t, attack.from + std::to_string(a)));
                ASSERT_NE(crowd.back(), nullptr) << attack.name << " " << a << " " << i;
            }
        }
        for (int i = 1; i <= 3; ++i) {
            const std::string from = attack.from + std::to_string(100 + i);
            EXPECT_EQ(t.get(from), "HTTP/1.1 200 OK") << attack.name << " " << from;
        }
        ASSERT_TRUE(console->send(kGetStatus));
        EXPECT_THAT(console->readUntil(std::string(kCurrentStatus), kAtOnce),
                    ::testing::HasSubstr(kCurrentStatus))
            << attack.name;
        crowd.clear();
        // Until the server has seen the crowd go: then every place but the console's is free.
        EXPECT_TRUE(t.serves("127.0.0.30")) << attack.name;
    }
    EXPECT_TRUE(t.waitFor("Too many connections; closing one of the address that holds the most"))
        << t.output();
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

// What the attacked connection was answered: the messages it got and how it was closed.
struct Answer {
    std::vector<std::string> texts;
    int closeCode = 0;  // 0: closed without a close frame
};

struct MessageAttack {
    const char* name;
    std::function<Answer(const TrevanikProcess&)> attack;
    std::string lastText;  // the last message it gets before the end; empty: any
    int closeCode;
    const char* logLine;  // the one line it sets off; empty: none to look for
};

bool closeFrameIn(const std::string& bytes) {
    return parseServerFrames(bytes).closeCode != 0;
}

// What the server still sends until its close frame, or until it closes the connection.
Answer answerOf(RawConn& c) {
    bool closed = false;
    ServerFrames frames = parseServerFrames(c.readUntil(closeFrameIn, kLimit, &closed));
    if (!closed && frames.closeCode == 0) frames.texts.push_back("<still open>");
    return {frames.texts, frames.closeCode};
}

// Connections that each send `sent` bytes of an `announced`-byte message and no more, from the
// addresses in turn; none when one could not.
std::vector<std::unique_ptr<RawConn>> unfinishedMessages(
    const TrevanikProcess& t, int count, std::size_t sent, std::size_t announced = 16000,
    const std::vector<std::string>& from = {"127.0.0.2"}) {
    std::vector<std::unique_ptr<RawConn>> all;
    for (int i = 0; i < count; ++i) {
        all.push_back(t.webSocket(from[static_cast<std::size_t>(i) % from.size()]));
        if (!all.back() || !all.back()->send(clientTextFrame(std::string(sent, ' '), announced))) {
            return {};
        }
    }
    return all;
}

// The answer of the first of the connections that the server ends.
Answer firstEnded(const std::vector<std::unique_ptr<RawConn>>& conns) {
    std::vector<std::string> got(conns.size());
    Answer answer{{"none ended"}};
    pollFor(
        [&] {
            for (std::size_t i = 0; i < conns.size(); ++i) {
                bool closed = false;
                got[i] += conns[i]->readUntil(closeFrameIn, 10ms, &closed);
                if (!closed && !closeFrameIn(got[i])) continue;
                ServerFrames frames = parseServerFrames(got[i]);
                answer = {frames.texts, frames.closeCode};
                return true;
            }
            return false;
        },
        kLimit);
    return answer;
}

TEST(HostileClients, WebSocketMessagesBeyondWhatTheServerHoldsEndOnlyTheirConnection) {
    // 16 KiB messages: 32 KiB may wait for one browser, and 256 KiB of messages may arrive at once.
    TrevanikProcess t(R"("maxMessageBytes": 16384)", scheduleDocument(80));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    const std::string schedule = scheduleFor(t, "127.0.0.3");
    ASSERT_THAT(schedule, StartsWith(R"({"action":"currentSchedule","payload":{)"));
    // More than may wait for one browser, as a file written by hand can be: it still reaches a
    // browser that reads, alone.
    ASSERT_GT(schedule.size(), 32u * 1024);

    const MessageAttack attacks[] = {
        {"asks for the schedule again and again and never reads",
         [](const TrevanikProcess& t) {
             auto c = t.webSocket("127.0.0.2", 4096);
             std::string flood;
             for (int i = 0; i < 300; ++i) flood += kGetSchedule;
             if (!c || !c->send(flood)) return Answer{{"no connection"}};
             // Dropped before it reads a byte of what it asked for. The line that gives the
             // reason shares the clients' line budget, which this flood's routing lines may
             // have spent; the warning that its answers are dropped does not.
             if (!t.waitFor(kSlowReaderDropped)) return Answer{{"not dropped"}};
             return answerOf(*c);
         },
         "", 0, kSlowReaderDropped},
        {"sends a message longer than the limit",
         [](const TrevanikProcess& t) {
             auto c = t.webSocket("127.0.0.2");
             if (!c || !c->send(clientTextFrame(std::string(20000, ' ')))) {
                 return Answer{{"no connection"}};
             }
             return answerOf(*c);
         },
         R"({"action":"commitError","payload":{"message":"Message too large: the limit is 16384 bytes"}})",
         1009, "WARN [webserver]: WebSocket message too large"},
        {"starts long messages on many connections and sends no more",
         [](const TrevanikProcess& t) {
             auto all = unfinishedMessages(t, 60, 100);
             if (all.empty()) return Answer{{"no connection"}};
             // Each holds about what it sent, so a message as long as the limit finds room.
             auto c = t.webSocket("127.0.0.3");
             const std::string head = R"({"action":"getStatus","payload":")";
             const std::string status = head + std::string(16000 - head.size() - 2, ' ') + "\"}";
             if (!c || !c->send(clientTextFrame(status))) return Answer{{"no connection"}};
             ServerFrames frames = parseServerFrames(c->readUntil(
                 [](const std::string& got) { return !parseServerFrames(got).texts.empty(); },
                 kAtOnce));
             return Answer{frames.texts, frames.closeCode};
         },
         R"({"action":"currentStatus","payload":{"obsConnected":false,"obsVersion":"","virtualCamActive":false}})",
         // Its routing line shares the clients' line budget, which the rows before may have
         // spent: the answer is what shows that it was handled.
         0, ""},
    };
    for (const auto& a : attacks) {
        Answer answer = a.attack(t);
        ASSERT_FALSE(answer.texts.empty() && !a.lastText.empty()) << a.name;
        if (!a.lastText.empty()) {
            EXPECT_EQ(answer.texts.back(), a.lastText) << a.name;
        }
        for (const auto& text : answer.texts) {
            EXPECT_THAT(text, StartsWith(R"({"action":)")) << a.name;
        }
        EXPECT_EQ(answer.closeCode, a.closeCode) << a.name;
        if (*a.logLine != '\0') {
            // The line may follow the close a little on a busy machine.
            EXPECT_TRUE(t.waitFor(a.logLine)) << a.name << "\n" << t.output();
            EXPECT_EQ(t.count(a.logLine), 1u) << a.name << "\n" << t.output();
        }
        // A browser that behaves still gets the whole schedule.
        EXPECT_EQ(scheduleFor(t, "127.0.0.3"), schedule) << a.name;
    }
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

// Browsers that ask twice for a schedule of 3 MB and never read: the kernel holds a send buffer's
// few hundred KiB of answers for each, not megabytes, and when trevanik drops them for not reading
// (a write may take 10 s) it gives back at once what it held, though the clients stay.
TEST(HostileClients, AnswersNobodyReadsHoldLittleOfTheKernelAndAreGivenBackWhenDropped) {
    const std::string document = scheduleDocument(14000);
    ASSERT_GT(document.size(), 3'000'000u);
    TrevanikProcess t("", document);
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    std::vector<std::unique_ptr<RawConn>> readers;
    for (int i = 0; i < 60; ++i) {
        readers.push_back(t.webSocket("127.0.7." + std::to_string(1 + i % 6)));
        ASSERT_NE(readers.back(), nullptr) << i;
        ASSERT_TRUE(readers.back()->send(kGetSchedule + kGetSchedule)) << i;
    }
    std::size_t most = 0;  // held to send for one of them at any look
    const auto dropped = [&] {
        std::size_t open = 0;
        for (const auto& end : webserver::testing::queuedBytesAt(t.port())) {
            most = std::max(most, end.unsent);
            if (end.established) ++open;
        }
        return open == 0;
    };
    // Their lines, as many as they set off, may be held back for the minute: the server ends
    // that are no longer established, while the clients keep theirs, are what shows the drop.
    ASSERT_TRUE(pollUntil(dropped, 60s, "the readers dropped")) << t.output();
    EXPECT_LE(most, 1024u * 1024);
    std::size_t left = 0;
    EXPECT_TRUE(pollUntil(
        [&] {
            left = 0;
            for (const auto& end : webserver::testing::queuedBytesAt(t.port())) {
                left += end.unsent;
            }
            return left < 8u * 1024 * 1024;
        },
        8s, "what the kernel held given back"))
        << left << " bytes still held";
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

// Requests sent one after another by a client that reads none of the answers, refused for the
// password it lacks: the next is read only once the last answer has been taken, so trevanik stops
// reading with one answer at most waiting to be sent, not a send buffer full of them.
TEST(HostileClients, PipelinedRequestsAreAnsweredOneAtATimeAsTheAnswersAreRead) {
    TrevanikProcess t(R"("user": "admin", "password": "s3cret")");
    ASSERT_TRUE(pollUntil([&] { return t.get("127.0.0.1") == "HTTP/1.1 401 Unauthorized"; }))
        << t.output();
    RawConn c(t.port(), "127.0.0.2", 4096);
    const std::string request = "GET / HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n";
    std::string requests;
    while (requests.size() < 64 * 1024) requests += request;
    const auto unread = [&] {
        const auto ends = webserver::testing::queuedBytesAt(t.port());
        return ends.size() == 1 ? ends.front().unread : 0;
    };
    // Until trevanik has stopped reading them: they pile up unread.
    std::size_t at = 0;  // in the endless stream of requests, within one of them
    ASSERT_TRUE(pollUntil(
        [&] {
            const long sent = c.sendNow(std::string_view(requests).substr(at));
            if (sent < 0) return true;
            at = (at + static_cast<std::size_t>(sent)) % request.size();
            return unread() >= 32 * 1024;
        },
        kLimit, "the requests left unread"))
        << t.output();
    const auto ends = webserver::testing::queuedBytesAt(t.port());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends.front().established);
    EXPECT_LE(ends.front().unsent, 4u * 1024);
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

// Large commits sent at once, from addresses of their own, are decoded one at a time: each waits
// its turn and is answered, none is turned away, and a console's command meanwhile is answered at
// once.
TEST(HostileClients, LargeCommitsSentAtOnceWaitTheirTurnWhileAConsoleIsAnswered) {
    TrevanikProcess t(R"("maxMessageBytes": 262144)");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    auto console = talkedWebSocket(t, "127.0.0.20");
    ASSERT_NE(console, nullptr);
    // Not a schedule: each is decoded whole, then refused, and no file is written.
    std::string commit = R"({"action":"commitSchedule","payload":{"pad":[{})";
    while (commit.size() < 250 * 1024) commit += ",{}";
    commit += R"(],"schedule":"none"}})";
    const std::string frame = clientTextFrame(commit);
    std::vector<std::unique_ptr<RawConn>> committers;
    for (int i = 0; i < 8; ++i) {
        committers.push_back(t.webSocket("127.0.0." + std::to_string(2 + i)));
        ASSERT_NE(committers.back(), nullptr) << i;
    }
    for (auto& c : committers) ASSERT_TRUE(c->send(frame));
    ASSERT_TRUE(console->send(kGetStatus));
    EXPECT_THAT(console->readUntil(std::string(kCurrentStatus), kAtOnce),
                ::testing::HasSubstr(kCurrentStatus));
    for (auto& c : committers) {
        const ServerFrames frames = parseServerFrames(c->readUntil(
            [](const std::string& got) { return !parseServerFrames(got).texts.empty(); }, kLimit));
        ASSERT_EQ(frames.texts.size(), 1u);
        EXPECT_THAT(
            frames.texts.front(),
            StartsWith(R"({"action":"commitError","payload":{"message":"Invalid schedule: )"));
    }
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

const std::string kRoomRefused =
    R"({"action":"commitError","payload":{"message":"Server busy receiving other messages; try again"}})";

// Messages over 64 KiB left unfinished, as many as find room: those turned away are answered and
// closed, the others wait for the rest of their message. The budget is the server's, and no
// address takes more than its share of it.
TEST(HostileClients, UnfinishedMessagesBeyondAnAddresssShareOrTheBudgetEndOnlyTheirConnection) {
    // Messages of 256 KiB: 4 MiB may arrive at once, about 410 KiB of it from one address.
    TrevanikProcess t(R"("maxMessageBytes": 262144)");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back("127.0.3." + std::to_string(i));
    const MessageAttack attacks[] = {
        {"one address leaves long messages unfinished on many connections",
         [](const TrevanikProcess& t) {
             // Each holds about 136 KiB beyond the first 64 KiB: three fit into its share.
             auto all = unfinishedMessages(t, 10, 200 * 1024, 250 * 1024);
             return all.empty() ? Answer{{"no connection"}} : firstEnded(all);
         },
         kRoomRefused, 1013,
         "WARN [webserver]: Incoming messages from one address hold all the memory allowed it; "
         "closing its connections whose message finds no room address=127.0.0.2"},
        {"twenty addresses leave long messages unfinished, each within its share",
         [&](const TrevanikProcess& t) {
             // Forty of 136 KiB: some thirty fit into the 4 MiB.
             auto all = unfinishedMessages(t, 40, 200 * 1024, 250 * 1024, twenty);
             return all.empty() ? Answer{{"no connection"}} : firstEnded(all);
         },
         kRoomRefused, 1013,
         "WARN [webserver]: Incoming messages hold all the memory allowed them"},
    };
    for (const auto& a : attacks) {
        Answer answer = a.attack(t);
        ASSERT_FALSE(answer.texts.empty()) << a.name;
        EXPECT_EQ(answer.texts.back(), a.lastText) << a.name;
        EXPECT_EQ(answer.closeCode, a.closeCode) << a.name;
        EXPECT_TRUE(t.waitFor(a.logLine)) << a.name << "\n" << t.output();
    }
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

// A crowd of addresses each begins messages with a first fragment and stalls, sending pongs between
// the fragments, as a flood of them would: a console's commit of a real schedule is taken at every
// try meanwhile, and each stalled message (that found room) holds its connection only for the time
// a message has, 10 s from its first bytes.
TEST(HostileClients, StalledMessagesKeepNoCommitOutAndEndWithTheirTime) {
    constexpr auto kMessageTime = 10s;
    // Messages of 256 KiB: 4 MiB may arrive at once, about 410 KiB of it from one address.
    TrevanikProcess t(R"("maxMessageBytes": 262144)");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    // The crowd of the attack on a server of 4 MiB messages, scaled to 256 KiB: 40 messages half
    // sent, 200 with 40 KB and 300 with 6 KB of them, from twelve addresses: more than the budget
    // holds, with each address at its share.
    struct Stalled {
        std::unique_ptr<RawConn> conn;
        // Before its bytes were sent: the server's time for the message begins after it.
        std::chrono::steady_clock::time_point sending;
        std::chrono::steady_clock::time_point begun;  // once they were sent
        std::string got;
        bool closed = false;
    };
    std::vector<Stalled> crowd;
    const std::pair<int, std::size_t> kinds[] = {{40, 137 * 1000}, {200, 40 * 1000}, {300, 6000}};
    for (const auto& [count, sent] : kinds) {
        for (int i = 0; i < count; ++i) {
            Stalled s{t.webSocket("127.0.4." + std::to_string(1 + i % 12))};
            ASSERT_NE(s.conn, nullptr) << crowd.size();
            s.sending = std::chrono::steady_clock::now();
            ASSERT_TRUE(s.conn->send(clientFrame(0x01, std::string(sent, ' ')))) << crowd.size();
            s.begun = std::chrono::steady_clock::now();
            crowd.push_back(std::move(s));
        }
    }
    auto console = t.webSocket("127.0.0.1");
    ASSERT_NE(console, nullptr);
    const std::string commit =
        clientTextFrame(R"({"action":"commitSchedule","payload":)" + scheduleDocument(50) + "}");
    ASSERT_GT(commit.size(), 11000u);
    int commits = 0;
    int lateCommits = 0;  // made in the second half of the stalled messages' time
    std::size_t open = crowd.size();
    const auto lastBegun = crowd.back().begun;
    auto nextCommit = std::chrono::steady_clock::now();
    // A commit every 2 s by the clock, as a person could, however long a sweep of the crowd
    // takes; the last sent message's time is from lastBegun to lastBegun + kMessageTime.
    const auto commitWhenDue = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextCommit) return;
        nextCommit = now + 2s;
        ++commits;
        if (now - lastBegun >= kMessageTime / 2) ++lateCommits;
        ASSERT_TRUE(console->send(commit)) << "commit " << commits;
        const std::string answer = console->readUntil(R"("payload":{})", kAtOnce);
        EXPECT_THAT(answer, ::testing::HasSubstr(R"({"action":"commitSuccess","payload":{}})"))
            << "commit " << commits;
    };
    // Until every stalled message has ended: the console's commits, and the crowd's pongs, which
    // keep their connections but not their messages alive.
    const bool ended = trevanik::testing::pollFor(
        [&] {
            for (Stalled& s : crowd) {
                commitWhenDue();
                if (s.closed) continue;
                s.conn->send(clientFrame(0x8a, ""));
                s.got += s.conn->readUntilClosed(2ms, &s.closed);
                if (!s.closed && !closeFrameIn(s.got)) continue;
                s.closed = true;
                --open;
                // Turned away at once for its address's share, or ended with its time.
                if (closeFrameIn(s.got)) continue;
                EXPECT_GE(std::chrono::steady_clock::now() - s.sending, kMessageTime);
                EXPECT_LE(std::chrono::steady_clock::now() - s.begun, kMessageTime + 15s);
            }
            return open == 0;
        },
        kMessageTime + 30s);
    ASSERT_TRUE(ended) << open << " still open "
                       << std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - lastBegun)
                              .count()
                       << " s after the last began";
    // Taken early in the stall and still taken late in it, when the crowd holds the most.
    EXPECT_GE(commits, 3);
    EXPECT_GE(lateCommits, 1);
    const std::string tooSlow =
        R"({"action":"commitError","payload":{"message":"Message not received whole within 10 s; )"
        R"(the connection was closed"}})";
    std::size_t timedOut = 0;
    for (const Stalled& s : crowd) {
        const ServerFrames frames = parseServerFrames(s.got);
        const bool refused = frames.closeCode == 1013;
        EXPECT_THAT(frames.texts, ::testing::ElementsAre(refused ? kRoomRefused : tooSlow));
        if (!refused) ++timedOut;
    }
    // The budget counts what an unfinished message holds and reserves beyond its first 64 KiB, and
    // so never turns away the 6 KB ones; only the share of their address limits the others.
    EXPECT_GE(timedOut, 300u);
    EXPECT_TRUE(t.waitFor("WARN [webserver]: WebSocket message not received whole in time"));
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

// 900 WebSockets from nine addresses send valid commits of 64 KiB back to back, as fast as the
// server takes them. Commits beyond the commit rule are refused, each address and each connection
// has its turn, and a console of another address is answered as at any time.
TEST(HostileClients, AFloodOfCommitsFromNineAddressesHoldsUpNoConsole) {
    ASSERT_TRUE(webserver::testing::raiseDescriptorLimit(1100));
    TrevanikProcess t("");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    const std::string commit =
        R"({"action":"commitSchedule","payload":)" + scheduleDocument(295) + "}";
    ASSERT_GT(commit.size(), 63u * 1024);
    ASSERT_LE(commit.size(), 64u * 1024);
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back("127.0.5." + std::to_string(i));
    webserver::testing::MessageFlood flood(t.port(), nine, 900, commit);
    ASSERT_TRUE(flood.opened());
    auto console = talkedWebSocket(t, "127.0.0.20");
    ASSERT_NE(console, nullptr);
    flood.start();
    const auto answered = [&](const char* action) {
        const auto answers = flood.answers();
        const auto it = answers.find(action);
        return it == answers.end() ? std::size_t{0} : it->second;
    };
    // In full swing: as many commits answered as there are connections.
    ASSERT_TRUE(
        pollUntil([&] { return answered("commitSuccess") + answered("commitError") >= 900; }, 60s,
                  "900 answers"))
        << answered("commitSuccess") << " taken, " << answered("commitError") << " refused";
    // Each flooding connection has the kernel hold only a little unread, so that the crowd does
    // not put the machine's TCP memory under pressure, where every connection stalls.
    const auto unread = webserver::testing::unreadBytesAt(t.port());
    ASSERT_GE(unread.size(), 900u);
    EXPECT_LE(*std::max_element(unread.begin(), unread.end()), 256u * 1024);
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 20; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(console->send(kGetStatus));
        ASSERT_THAT(console->readUntil(std::string(kCurrentStatus), kLimit),
                    ::testing::HasSubstr(kCurrentStatus));
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked));
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LE(waits[waits.size() / 2], 1s) << "median";
    EXPECT_LT(waits.back(), 2s) << "worst";
    EXPECT_GT(answered("commitSuccess"), 0u);
    EXPECT_EQ(answered("closed"), 0u) << t.output();
    EXPECT_TRUE(
        t.waitFor("WARN [webserver]: Commits refused: they come faster than a person commits"));
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0);
}

}  // namespace
}  // namespace trevanik::testing
