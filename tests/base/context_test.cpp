/*
 * Tests how cancellation spreads through a tree of Contexts. Cancelling the root reaches a
 * grandchild, its onCancel callback and a thread blocked in waitFor, while cancelling a child
 * leaves its parent running. The remaining tests cover registrations: a dropped one is never
 * called, one made after cancellation runs at once, and a destroyed child must no longer be
 * reachable from its parent.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace trevanik {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenCallbacksAndWaiters) {
    auto root = Context::background();
    auto child = root->child();
    auto grandchild = child->child();
    std::atomic<int> callbacks{0};
    auto reg = grandchild->onCancel([&] { ++callbacks; });
    std::thread waiter([&] { EXPECT_TRUE(grandchild->waitFor(10s)); });
    EXPECT_FALSE(child->cancelled());
    root->cancel();
    // The second cancel must not run the callback again, which the count of 1 below checks.
    root->cancel();
    waiter.join();
    EXPECT_TRUE(grandchild->cancelled());
    EXPECT_EQ(grandchild->err(), "context canceled");
    EXPECT_EQ(callbacks, 1);
}

TEST(Context, ChildCancelLeavesParentRunning) {
    auto root = Context::background();
    auto child = root->child();
    child->cancel();
    EXPECT_FALSE(root->cancelled());
    EXPECT_FALSE(root->waitFor(1ms));
    EXPECT_EQ(root->err(), "");
}

TEST(Context, DroppedRegistrationIsNotCalledAndLateOneRunsAtOnce) {
    auto ctx = Context::background();
    bool dropped = false;
    {
        // reg is destroyed at the closing brace, before the cancel.
        auto reg = ctx->onCancel([&] { dropped = true; });
    }
    ctx->cancel();
    EXPECT_FALSE(dropped);
    bool late = false;
    auto reg = ctx->onCancel([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(Context, DestroyedChildUnregistersFromItsParent) {
    auto root = Context::background();
    // Each child is destroyed at once, so the cancel below would reach freed objects if they were
    // still registered.
    for (int i = 0; i < 1000; ++i) (void)root->child();
    root->cancel();  // must not touch the destroyed children
    SUCCEED();
}

}  // namespace
}  // namespace trevanik
