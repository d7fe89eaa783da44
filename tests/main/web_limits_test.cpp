// Hostile clients against the real program, one table per surface: each row is an attack with the
// answer it gets, and everyone else is still served afterwards.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using webserver::testing::RawConn;

// Far below the 30 s in which a request must arrive: an answer within it came at once.
constexpr auto kAtOnce = 5s;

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
        {"a value just within the 1 MB header",
         "X-Big: " + std::string((1 << 20) - 200, 'a') + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a name of 70 KB", std::string(70 * 1024, 'n') + ": v\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"2 MB of header in fields of 60 KB", fieldsOf(35, 60 * 1024),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"the longest value a field holds", "X-Big: " + std::string(65533, 'a') + "\r\n",
         "HTTP/1.1 200 OK"},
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

struct ConnectionAttack {
    const char* name;
    // One connection of the kind, from the address; none when it could not be made.
    std::function<std::unique_ptr<RawConn>(const TrevanikProcess&, const std::string& from)> open;
};

TEST(HostileClients, OneAddressFillsOnlyItsOwnShareOfConnections) {
    constexpr int kPerAddress = 4;
    TrevanikProcess t(R"("maxConnectionsPerAddress": )" + std::to_string(kPerAddress));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    const ConnectionAttack attacks[] = {
        {"WebSockets that stay open",
         [](const TrevanikProcess& t, const std::string& from) { return t.webSocket(from); }},
        {"connections that never send a request",
         [](const TrevanikProcess& t, const std::string& from) {
             auto c = std::make_unique<RawConn>(t.port(), from);
             return c->connected() ? std::move(c) : nullptr;
         }},
        {"connections kept alive after a request",
         [](const TrevanikProcess& t, const std::string& from) {
             auto c = std::make_unique<RawConn>(t.port(), from);
             if (!c->send("GET / HTTP/1.1\r\nHost: " + t.host() + "\r\n\r\n")) {
                 return std::unique_ptr<RawConn>();
             }
             return c->readUntil("</html>", kAtOnce).find("</html>") == std::string::npos
                        ? nullptr
                        : std::move(c);
         }},
    };
    for (const auto& attack : attacks) {
        std::vector<std::unique_ptr<RawConn>> held;
        for (int i = 0; i < kPerAddress; ++i) {
            held.push_back(attack.open(t, "127.0.0.2"));
            ASSERT_NE(held.back(), nullptr) << attack.name << " " << i;
        }
        // The address's next connection is closed before it can send anything.
        RawConn refused(t.port(), "127.0.0.2");
        bool closed = false;
        EXPECT_EQ(refused.readUntilClosed(kAtOnce, &closed), "") << attack.name;
        EXPECT_TRUE(closed) << attack.name;
        // Everybody else gets the console and its WebSocket.
        EXPECT_EQ(t.get("127.0.0.3"), "HTTP/1.1 200 OK") << attack.name;
        EXPECT_NE(t.webSocket("127.0.0.3"), nullptr) << attack.name;
        held.clear();
        EXPECT_TRUE(t.serves("127.0.0.2")) << attack.name;
    }
    // Refused in every row, told once a minute.
    EXPECT_EQ(t.count("Too many connections from one address; closing its new ones at once "
                      "address=127.0.0.2 limit=4 refused=1"),
              1u)
        << t.output();
    EXPECT_EQ(t.count("Too many connections from one address"), 1u);
    EXPECT_EQ(t.stop(), 0);
}

}  // namespace
}  // namespace trevanik::testing
