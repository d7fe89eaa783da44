// Binding, unbinding, health-check reads and closing from several threads while frames flow.
// Run under ThreadSanitizer by the test script.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "sorvane/tasks.h"
#include "tests/sorvane/track_support.h"

namespace sorvane::testing {
namespace {

TEST(Concurrency, BindUnbindAndCloseWhileFramesFlow) {
    auto baseline = RunningTasks();
    {
        Devices d(2ms, 2500);
        std::atomic<bool> closed{false};
        std::atomic<int> bound{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                auto track = t % 2 == 0 ? d.video : d.audio;
                auto params = t % 2 == 0 ? fake_capture::VP8Params() : fake_capture::OpusParams();
                for (int i = 0; i < 12; ++i) {
                    fake_capture::FakeBinding b(std::to_string(t) + "/" + std::to_string(i),
                                                {params}, static_cast<std::uint32_t>(t * 100 + i));
                    auto r = track->Bind(b);
                    if (r) {
                        ++bound;
                        if (!closed) b.WaitForPackets(2, std::chrono::milliseconds(200));
                    } else {
                        EXPECT_TRUE(closed) << r.error().text();
                    }
                    EXPECT_TRUE(track->Unbind(b).ok());
                }
            });
        }
        threads.emplace_back([&] {  // health checks: fresh readers, one read each
            auto video = std::dynamic_pointer_cast<VideoTrack>(d.video);
            while (!closed) {
                auto r = video->NewReader(false)->Read();
                if (!r.err.ok()) break;
            }
        });
        threads.emplace_back([&] {
            pollUntil([&] { return bound >= 12; });
            closed = true;
            EXPECT_TRUE(d.video->Close().ok());
            EXPECT_TRUE(d.audio->Close().ok());
        });
        for (auto& t : threads) t.join();
        EXPECT_GE(bound, 12);
    }
    // Every writer and RTCP reader has ended: nothing is left running.
    EXPECT_TRUE(pollUntil([&] { return RunningTasks() == baseline; }));
}

// The wait of the process's shutdown: a binding's writer and RTCP reader are named while they
// run (a short 50 ms wait), and joined once the track is unbound and the sender is gone.
TEST(Concurrency, WaitForTasksNamesTheBindingsStillRunningAndJoinsThemOnceTheyEnd) {
    ASSERT_TRUE(WaitForTasks(std::chrono::seconds(10)).empty());
    Devices d;
    fake_capture::FakeBinding b("peer", {fake_capture::VP8Params()}, 1);
    ASSERT_TRUE(d.video->Bind(b));
    ASSERT_TRUE(b.WaitForPackets(1));
    auto running = WaitForTasks(std::chrono::milliseconds(50));
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{"rtcp reader", "rtp writer"}));

    EXPECT_TRUE(d.video->Unbind(b).ok());
    b.End();
    EXPECT_TRUE(WaitForTasks(std::chrono::seconds(10)).empty());
    EXPECT_EQ(RunningTasks(), 0);
}

}  // namespace
}  // namespace sorvane::testing
