// The loop thread's life: tasks run on it in order, and a loop destroyed at once after its start
// still ends.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/main_loop.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, PostedTasksRunOnTheLoopThreadInOrder) {
    auto loop = MainLoop::Start();
    std::vector<int> order;
    bool onLoop = true;
    for (int i = 0; i < 100; ++i) {
        loop->post([&, i] {
            onLoop = onLoop && loop->onLoopThread();
            order.push_back(i);
        });
    }
    loop->invoke([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(loop->onLoopThread());
}

// The quit must not be lost when it comes before the thread has begun to run the loop.
TEST(MainLoop, ALoopDestroyedRightAfterItsStartEnds) {
    auto done = std::async(std::launch::async, [] {
        for (int i = 0; i < 2000; ++i) MainLoop::Start().reset();
    });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a loop never ended";
}

}  // namespace
}  // namespace webrtc
