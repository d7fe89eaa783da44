#include "backend/scheduler/ticker.h"

#include <gtest/gtest.h>

namespace trevanik::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, ASlowHandlingLeavesOneTickWaitingAndDropsTheRest) {
    // Start in the past so that every boundary is due at once and nothing sleeps.
    const auto t0 = Ticker::Clock::now() - 1h;
    auto ctx = Context::background();
    Ticker ticker(1s, t0);

    ASSERT_TRUE(ticker.wait(*ctx));  // the tick at t0+1s
    EXPECT_EQ(ticker.nextTick(), t0 + 2s);
    ticker.handled(t0 + 4500ms);  // boundaries at 2, 3 and 4 s passed meanwhile
    EXPECT_TRUE(ticker.pending());
    EXPECT_EQ(ticker.nextTick(), t0 + 5s);

    ASSERT_TRUE(ticker.wait(*ctx));  // the one waiting tick, at once
    EXPECT_FALSE(ticker.pending());
    ticker.handled(t0 + 4600ms);
    EXPECT_FALSE(ticker.pending());
    EXPECT_EQ(ticker.nextTick(), t0 + 5s);

    ASSERT_TRUE(ticker.wait(*ctx));
    EXPECT_EQ(ticker.nextTick(), t0 + 6s);
    ticker.handled(t0 + 6s);  // a handling that ends exactly on a boundary
    EXPECT_TRUE(ticker.pending());
    EXPECT_EQ(ticker.nextTick(), t0 + 7s);
}

TEST(Ticker, CancellationEndsTheWait) {
    auto ctx = Context::background();
    Ticker ticker(1h, Ticker::Clock::now());
    ctx->cancel();
    EXPECT_FALSE(ticker.wait(*ctx));

    Ticker busy(1s, Ticker::Clock::now() - 1h);
    busy.handled(Ticker::Clock::now());
    EXPECT_FALSE(busy.wait(*ctx));  // a waiting tick does not outrun cancellation
}

}  // namespace
}  // namespace trevanik::scheduler
