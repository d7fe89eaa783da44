#include "sorvane/pkg/io/broadcaster.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sorvane/pkg/io/video/broadcaster.h"

namespace sorvane::io {
namespace {

using namespace std::chrono_literals;

// A source of numbered items 0, 1, 2, ... that counts its reads. When gated, each read waits
// until the test opens the gate for it, and tells when it has started.
class Numbers {
  public:
    explicit Numbers(bool gated = false) : gated_(gated) {}

    ReaderPtr reader() {
        return std::make_shared<ReaderFunc>([this]() -> ReadResult<std::any> {
            std::unique_lock lock(mu_);
            ++inside_;
            cv_.notify_all();
            if (gated_) cv_.wait(lock, [&] { return permits_ > 0; }), --permits_;
            --inside_;
            int n = next_++;
            ++reads_;
            if (eofAt_ == n) return {std::any(), {}, Eof()};
            return {std::any(n), {}, {}};
        });
    }
    void waitInside() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return inside_ > 0; });
    }
    void permit() {
        std::lock_guard lock(mu_);
        ++permits_;
        cv_.notify_all();
    }
    int reads() {
        std::lock_guard lock(mu_);
        return reads_;
    }
    void eofAt(int n) { eofAt_ = n; }

  private:
    bool gated_;
    std::mutex mu_;
    std::condition_variable cv_;
    int inside_ = 0;
    int permits_ = 0;
    int next_ = 0;
    int reads_ = 0;
    int eofAt_ = -1;
};

BroadcasterConfig fastPolling(std::uint32_t first = 0) {
    return {0, 1ms, first};
}

int value(const ReadResult<std::any>& r) {
    return std::any_cast<int>(r.data);
}

TEST(Broadcaster, ConcurrentReadersShareOneSourceRead) {
    Numbers src(true);
    Broadcaster b(src.reader(), fastPolling());
    auto r1 = b.NewReader();
    auto r2 = b.NewReader();
    auto a = std::async(std::launch::async, [&] { return value(r1->Read()); });
    src.waitInside();
    auto c = std::async(std::launch::async, [&] { return value(r2->Read()); });
    // A reader made while the source is being read returns that same item first.
    auto r3 = b.NewReader();
    auto d = std::async(std::launch::async, [&] { return value(r3->Read()); });
    src.permit();
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(c.get(), 0);
    EXPECT_EQ(d.get(), 0);
    EXPECT_EQ(src.reads(), 1);
}

TEST(Broadcaster, SlowReaderSkipsToTheOldestItemHeld) {
    Numbers src;
    Broadcaster b(src.reader(), fastPolling());
    auto slow = b.NewReader();
    auto fast = b.NewReader();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(value(fast->Read()), i);
    EXPECT_EQ(value(slow->Read()), 8);  // items 0-7 were overwritten
    for (int i = 9; i < 40; ++i) EXPECT_EQ(value(slow->Read()), i);
    EXPECT_EQ(src.reads(), 40);
    EXPECT_EQ(value(slow->Read()), 40);  // caught up: reads the source itself
}

TEST(Broadcaster, NewReaderNeverReturnsOlderItems) {
    Numbers src;
    Broadcaster b(src.reader(), fastPolling());
    auto r = b.NewReader();
    for (int i = 0; i < 5; ++i) r->Read();
    EXPECT_EQ(value(b.NewReader()->Read()), 5);
}

TEST(Broadcaster, ErrorsTravelAsItemsAndTheSourceIsAskedAgain) {
    Numbers src;
    src.eofAt(1);
    Broadcaster b(src.reader(), fastPolling());
    auto r1 = b.NewReader();
    auto r2 = b.NewReader();
    EXPECT_EQ(value(r1->Read()), 0);
    EXPECT_TRUE(isEof(r1->Read().err));
    EXPECT_EQ(value(r2->Read()), 0);
    EXPECT_TRUE(isEof(r2->Read().err));  // the same error, once for each reader
    EXPECT_EQ(value(r2->Read()), 2);     // the next read asks the source again
    EXPECT_EQ(value(r1->Read()), 2);
    EXPECT_EQ(src.reads(), 3);
}

TEST(Broadcaster, CountsWrapAround) {
    Numbers src;
    Broadcaster b(src.reader(), fastPolling(0xfffffff0u));
    auto slow = b.NewReader();
    auto fast = b.NewReader();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(value(fast->Read()), i);
    EXPECT_EQ(value(slow->Read()), 8);
    EXPECT_EQ(value(slow->Read()), 9);
    EXPECT_EQ(value(b.NewReader()->Read()), 40);
}

TEST(Broadcaster, ReplaceSourceRefusesNothing) {
    Numbers src;
    Broadcaster b(src.reader(), fastPolling());
    EXPECT_EQ(sorvane::errorText(b.ReplaceSource(nullptr)), "Source can't be nil");
    EXPECT_EQ(value(b.NewReader()->Read()), 0);
}

TEST(VideoBroadcaster, CopiesSurviveTheSourceReusingItsBuffer) {
    // A source that writes every image into the same storage, as a careless device would.
    auto shared = image::NewYCbCr(image::Rect(0, 0, 4, 2), image::YCbCrSubsampleRatio::Ratio420);
    int n = 0;
    auto src = video::MakeReader([&]() -> video::ReadResult {
        shared->Y[0] = static_cast<std::uint8_t>(n++);
        return {shared, noopRelease, {}};
    });
    video::Broadcaster b(src, fastPolling());
    auto copying = b.NewReader(true);
    auto plain = b.NewReader(false);
    auto first = copying->Read().data;
    EXPECT_EQ(plain->Read().data, shared);  // shared, not copied
    EXPECT_EQ(dynamic_cast<const image::YCbCr&>(*first).Y[0], 0);
    plain->Read();  // the source writes 1 into its storage
    EXPECT_EQ(dynamic_cast<const image::YCbCr&>(*first).Y[0], 0);
    auto second = copying->Read().data;  // item 1, copied over the previous copy
    EXPECT_EQ(dynamic_cast<const image::YCbCr&>(*second).Y[0], 1);
    EXPECT_EQ(dynamic_cast<const image::YCbCr&>(*second).Rect, image::Rect(0, 0, 4, 2));
}

}  // namespace
}  // namespace sorvane::io
