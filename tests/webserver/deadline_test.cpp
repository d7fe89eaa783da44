// A connection's deadline guards one operation after the other (the handshake, then each write),
// each with its own expiry; the expiry called is the one of the operation still waiting.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "backend/webserver/internal/net/server_state.h"

namespace trevanik::webserver::net {
namespace {

using namespace std::chrono_literals;

struct Owner {
    std::vector<std::string> expired;
    void handshakeExpired() { expired.push_back("handshake"); }
    void writeExpired() { expired.push_back("write"); }
};

// The handshake's wait is still pending when the first write arms the deadline; whether the
// write's time ends before or after it, only the write's expiry may be called.
TEST(Deadline, OnlyTheLastArmedExpiryIsCalled) {
    struct Case {
        std::chrono::milliseconds handshake, write;
    };
    for (const Case& c : {Case{20ms, 60ms}, Case{60ms, 20ms}, Case{20ms, 20ms}}) {
        SCOPED_TRACE(std::to_string(c.handshake.count()) + " ms, then " +
                     std::to_string(c.write.count()) + " ms");
        asio::io_context io;
        auto owner = std::make_shared<Owner>();
        Deadline deadline(io.get_executor());
        deadline.arm<&Owner::handshakeExpired>(c.handshake, owner);
        deadline.pause();
        deadline.arm<&Owner::writeExpired>(c.write, owner);
        io.run();  // until the one wait has ended
        EXPECT_EQ(owner->expired, std::vector<std::string>{"write"});
        EXPECT_EQ(owner.use_count(), 1) << "the ended wait still holds the owner";
    }
}

}  // namespace
}  // namespace trevanik::webserver::net
