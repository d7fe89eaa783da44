/*
 * Exercises the event bus through its console sink and its Subscribe and Publish helpers. The
 * tests cover subscription logging and ids, synchronous delivery on the publishing thread,
 * recovery from throwing handlers, nested publication, and changes to subscriptions during
 * delivery. They also cover closing, refused handlers, type mismatches and concurrent use.
 * CapturedConsole replaces the bus's output so each test can compare exact lines. The fixture
 * builds a fresh bus per test, so its creation line waits in the capture until taken; tests call
 * take() first to drop lines they do not check.
 */
#include "backend/eventbus/eventbus.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/eventbus/events.h"

namespace trevanik::eventbus {
namespace {

// Collects the bus's console lines as "LEVEL text" after checking the line's fixed frame.
class CapturedConsole {
  public:
    // The regex checks the timestamp, level and [eventbus] tag. INFO must arrive on the normal
    // stream, and WARN or ERROR on Stream::Err. A mismatch is recorded as an extra line, so the
    // test's expected vector fails instead of the sink throwing. The lock lets handlers on several
    // threads log at once.
    ConsoleSink sink() {
        return [this](Stream stream, std::string_view line) {
            static const std::regex frame(
                R"(^\[\d\d:\d\d:\d\d\] (INFO|WARN|ERROR) \[eventbus\]: (.*)$)");
            std::smatch m;
            std::string text(line);
            std::lock_guard lock(mu_);
            if (!std::regex_match(text, m, frame)) {
                lines_.push_back("BAD FRAME: " + text);
                return;
            }
            // For example, "[10:00:00] WARN [eventbus]: x" sent on the normal stream records
            // "WRONG STREAM: …" followed by "WARN x".
            const bool wantErr = m[1] != "INFO";
            if ((stream == Stream::Err) != wantErr) lines_.push_back("WRONG STREAM: " + text);
            lines_.push_back(m[1].str() + " " + m[2].str());
        };
    }
    // Returns every line so far and empties the buffer, so successive calls see only the lines
    // logged between them.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

class EventBusTest : public ::testing::Test {
  protected:
    CapturedConsole console;
    // Built after console because members are constructed in declaration order. The sink captures
    // this console, which is destroyed after the bus.
    std::shared_ptr<EventBus> bus = EventBus::New(console.sink());
};

TEST_F(EventBusTest, CreationPrintsOneInfoLine) {
    EXPECT_EQ(console.take(), std::vector<std::string>{"INFO new EventBus created"});
}

// Ids come from one counter shared across topics. After ids 1 and 2 are released, the next
// subscription, on another topic, gets 3. An empty subscriber name is logged as 'unknown', and a
// topic is removed once its last handler leaves.
TEST_F(EventBusTest, SubscriptionLinesCountHandlersAndIdsAreNeverReused) {
    console.take();
    auto a = Subscribe<OBSConnected>(*bus, "Gui", [](const OBSConnected&) {});
    auto b = Subscribe<OBSConnected>(*bus, "", [](const OBSConnected&) {});
    ASSERT_TRUE(a.ok() && b.ok());
    (*a)();
    (*a)();  // a second call does nothing
    (*b)();
    auto c = Subscribe<TargetProgramState>(*bus, "ObsClient", [](const TargetProgramState&) {});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(
        console.take(),
        (std::vector<std::string>{
            "INFO 'Gui' subscribed to topic 'obs.system.connected' with id 1 (total handlers: 1)",
            "INFO 'unknown' subscribed to topic 'obs.system.connected' with id 2 (total handlers: "
            "2)",
            "INFO 'Gui' (id 1) unsubscribed from topic 'obs.system.connected'",
            "INFO 'unknown' (id 2) unsubscribed from topic 'obs.system.connected'",
            "INFO removed empty topic 'obs.system.connected'",
            "INFO 'ObsClient' subscribed to topic 'scheduler.state.targetProgram' with id 3 "
            "(total handlers: 1)",
        }));
}

// After a's unsubscribe only b remains, so two publications give first=1 and second=2. The
// unsubscribe function is bound to one subscription, not to the whole topic.
TEST_F(EventBusTest, UnsubscribeRemovesExactlyOneSubscription) {
    int first = 0, second = 0;
    auto a = Subscribe<GetStatusRequested>(*bus, "A", [&](const GetStatusRequested&) { ++first; });
    auto b = Subscribe<GetStatusRequested>(*bus, "B", [&](const GetStatusRequested&) { ++second; });
    ASSERT_TRUE(a.ok() && b.ok());
    Publish(*bus, GetStatusRequested{"c1"});
    (*a)();
    Publish(*bus, GetStatusRequested{"c1"});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

// Both checks run in the publisher thread after Publish returns. They show that the handler ran on
// that thread and had finished before Publish came back.
TEST_F(EventBusTest, DeliversSynchronouslyOnThePublishersThreadWithTheRecord) {
    std::thread::id handlerThread;
    std::string seen;
    auto sub =
        Subscribe<GetScheduleRequested>(*bus, "Scheduler", [&](const GetScheduleRequested& r) {
            handlerThread = std::this_thread::get_id();
            seen = r.ClientID;
        });
    ASSERT_TRUE(sub.ok());
    std::thread publisher([&] {
        Publish(*bus, GetScheduleRequested{"client-7"});
        // Delivery has completed by the time Publish returns.
        EXPECT_EQ(seen, "client-7");
        EXPECT_EQ(handlerThread, std::this_thread::get_id());
    });
    publisher.join();
}

// A topic with no subscribers logs nothing. Contrast this with a publication on a closed bus,
// which warns.
TEST_F(EventBusTest, PublishWithoutSubscribersPrintsNothing) {
    console.take();
    Publish(*bus, WebSocketClientConnected{"id", "127.0.0.1", "ua", GoTime::now()});
    EXPECT_TRUE(console.take().empty());
}

// Two counting handlers sit beside two throwing ones. One throws a std::exception, whose message
// is logged; the other throws an int, logged as 'unknown exception'. delivered reaching 2 shows a
// throw does not stop the other handlers. The lines are sorted because the test does not pin the
// order in which handlers run.
TEST_F(EventBusTest, FaultingHandlerIsRecoveredAndTheOthersStillRun) {
    std::atomic<int> delivered{0};
    auto count = [&](const StatusResponse&) { ++delivered; };
    ASSERT_TRUE(Subscribe<StatusResponse>(*bus, "One", count).ok());
    ASSERT_TRUE(Subscribe<StatusResponse>(*bus, "Faulty", [](const StatusResponse&) {
                    throw std::runtime_error("boom");
                }).ok());
    ASSERT_TRUE(Subscribe<StatusResponse>(*bus, "Three", count).ok());
    ASSERT_TRUE(
        Subscribe<StatusResponse>(*bus, "Odd", [](const StatusResponse&) { throw 42; }).ok());
    console.take();
    Publish(*bus, StatusResponse{});
    EXPECT_EQ(delivered, 2);
    auto lines = console.take();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "ERROR handler from 'Faulty' panicked for topic 'webserver.response.status': boom",
            "ERROR handler from 'Odd' panicked for topic 'webserver.response.status': "
            "unknown exception",
        }));
}

// Outer1 publishes a second event from inside its handler, and the inner handler must run between
// outer-start and outer-end, so nested delivery is synchronous. Outer2 may run before or after
// Outer1, which is why the test searches for outer-start instead of checking a fixed index. Four
// notes in all show that each handler ran once.
TEST_F(EventBusTest, NestedPublishIsDeliveredBeforeTheOuterPublicationGoesOn) {
    std::vector<std::string> order;
    std::mutex mu;
    auto note = [&](std::string s) {
        std::lock_guard lock(mu);
        order.push_back(std::move(s));
    };
    ASSERT_TRUE(Subscribe<OBSVirtualCamStarted>(*bus, "Inner", [&](const OBSVirtualCamStarted&) {
                    note("inner");
                }).ok());
    ASSERT_TRUE(Subscribe<OBSConnected>(*bus, "Outer1", [&](const OBSConnected&) {
                    note("outer-start");
                    Publish(*bus, OBSVirtualCamStarted{});
                    note("outer-end");
                }).ok());
    ASSERT_TRUE(
        Subscribe<OBSConnected>(*bus, "Outer2", [&](const OBSConnected&) { note("other"); }).ok());
    Publish(*bus, OBSConnected{});
    auto it = std::find(order.begin(), order.end(), "outer-start");
    ASSERT_NE(it, order.end());
    EXPECT_EQ(*(it + 1), "inner");
    EXPECT_EQ(*(it + 2), "outer-end");
    EXPECT_EQ(order.size(), 4u);
}

// Mutator unsubscribes Victim and subscribes a new Late handler each time it runs. In the first
// publication no Late is called, because delivery uses the set taken when Publish began. In the
// second, the first Late runs once while the newly added one misses out, giving lateCalls=1.
// Victim is absent from the second set, so victimCalls stays at most 1.
TEST_F(EventBusTest, HandlerMaySubscribeAndUnsubscribeDuringDelivery) {
    int lateCalls = 0, victimCalls = 0;
    UnsubscribeFunc victim;
    std::vector<UnsubscribeFunc> late;
    auto v = Subscribe<WebSocketClientsChanged>(
        *bus, "Victim", [&](const WebSocketClientsChanged&) { ++victimCalls; });
    ASSERT_TRUE(v.ok());
    victim = *v;
    ASSERT_TRUE(
        Subscribe<WebSocketClientsChanged>(*bus, "Mutator", [&](const WebSocketClientsChanged&) {
            victim();
            auto s = Subscribe<WebSocketClientsChanged>(
                *bus, "Late", [&](const WebSocketClientsChanged&) { ++lateCalls; });
            if (s.ok()) late.push_back(*s);
        }).ok());
    Publish(*bus, WebSocketClientsChanged{});
    // The victim was in this publication's copy whichever ran first; the late one was not.
    EXPECT_LE(victimCalls, 1);
    EXPECT_EQ(lateCalls, 0);
    Publish(*bus, WebSocketClientsChanged{});
    EXPECT_LE(victimCalls, 1);
    EXPECT_EQ(lateCalls, 1);
}

// After Close, Subscribe returns an error, and Publish warns and delivers nothing. An earlier
// unsubscribe function logs nothing, and a second Close only warns. The close line counts 4
// subscribers over 3 topics: two on obs.system.connected and one each on lost and stopped.
TEST_F(EventBusTest, ClosedBusRefusesAndReportsEverything) {
    auto a = Subscribe<OBSConnected>(*bus, "Gui", [](const OBSConnected&) {});
    auto b = Subscribe<OBSConnected>(*bus, "WebServer", [](const OBSConnected&) {});
    auto c = Subscribe<MediaSourceLost>(*bus, "Gui", [](const MediaSourceLost&) {});
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    bool called = false;
    ASSERT_TRUE(Subscribe<MediaSourceStopped>(*bus, "X", [&](const MediaSourceStopped&) {
                    called = true;
                }).ok());
    console.take();
    bus->Close();
    auto late = Subscribe<OBSConnected>(*bus, "Late", [](const OBSConnected&) {});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), "bus is closed");
    Publish(*bus, MediaSourceStopped{});
    (*a)();
    bus->Close();
    EXPECT_FALSE(called);
    EXPECT_EQ(console.take(),
              (std::vector<std::string>{
                  "INFO bus closed, removed 4 subscribers across 3 topics",
                  "WARN subscribe failed: bus is closed for topic 'obs.system.connected' "
                  "(subscriber: Late)",
                  "WARN publish failed: bus is closed for topic 'mediasource.lifecycle.stopped'",
                  "WARN close called on an already closed bus",
              }));
}

// Two subscribers on one topic plus one on another give the counts 3 and 2.
TEST_F(EventBusTest, CloseCountsSubscriptionsAndTopics) {
    for (const char* name : {"a", "b"}) {
        ASSERT_TRUE(Subscribe<OBSConnected>(*bus, name, [](const OBSConnected&) {}).ok());
    }
    ASSERT_TRUE(Subscribe<OBSDisconnected>(*bus, "c", [](const OBSDisconnected&) {}).ok());
    console.take();
    bus->Close();
    EXPECT_EQ(console.take(),
              std::vector<std::string>{"INFO bus closed, removed 3 subscribers across 2 topics"});
}

// An empty std::function is refused before any id is taken. The error line prints the subscriber
// name as given, here empty, while a successful subscription prints 'unknown' for an empty name.
TEST_F(EventBusTest, EmptyHandlerIsRefusedWithTheNameAsGiven) {
    console.take();
    auto r = Subscribe<OBSConnected>(*bus, "", std::function<void(const OBSConnected&)>{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "handler cannot be nil");
    EXPECT_EQ(console.take(), std::vector<std::string>{
                                  "ERROR subscribe failed: handler cannot be nil (subscriber: )"});
    // The bus is unchanged: the next identifier is still 1.
    ASSERT_TRUE(Subscribe<OBSConnected>(*bus, "Gui", [](const OBSConnected&) {}).ok());
    EXPECT_EQ(console.take(),
              std::vector<std::string>{"INFO 'Gui' subscribed to topic "
                                       "'obs.system.connected' with id 1 (total handlers: 1)"});
}

// publishErased bypasses the typed Publish and pairs the topic with a record of another type. The
// bus compares the types, logs both type names and calls no handler.
TEST_F(EventBusTest, RecordOfAnotherTypeOnATopicIsNotDelivered) {
    bool called = false;
    ASSERT_TRUE(
        Subscribe<OBSConnected>(*bus, "Gui", [&](const OBSConnected&) { called = true; }).ok());
    console.take();
    bus->publishErased("obs.system.connected", std::any(OBSDisconnected{}));
    EXPECT_FALSE(called);
    auto lines = console.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "WARN event type mismatch for topic 'obs.system.connected': expected "
              "trevanik::eventbus::OBSConnected, got trevanik::eventbus::OBSDisconnected");
}

// Two threads subscribe and unsubscribe in a loop while four threads publish 2000 records each.
// The steady subscriber must receive all 8000, so concurrent changes to the subscriber set never
// drop its deliveries. The sink discards lines because their order across threads is not checked.
TEST(EventBusConcurrency, ConcurrentPublishSubscribeAndUnsubscribe) {
    auto bus = EventBus::New([](Stream, std::string_view) {});
    constexpr int kPublishers = 4, kPerPublisher = 2000;
    std::atomic<long> steadyDelivered{0};
    std::atomic<bool> stop{false};
    auto steady = Subscribe<WebRTCConnectionsChanged>(
        *bus, "Steady", [&](const WebRTCConnectionsChanged&) { ++steadyDelivered; });
    ASSERT_TRUE(steady.ok());
    std::vector<std::thread> churners;
    for (int s = 0; s < 2; ++s) {
        churners.emplace_back([&] {
            while (!stop) {
                auto sub = Subscribe<WebRTCConnectionsChanged>(
                    *bus, "Churn", [](const WebRTCConnectionsChanged&) {});
                if (sub.ok()) (*sub)();
            }
        });
    }
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&] {
            for (int i = 0; i < kPerPublisher; ++i)
                Publish(*bus, WebRTCConnectionsChanged{GoTime::now(), i});
        });
    }
    for (auto& t : publishers) t.join();
    // Set only after every publisher has finished, so the churners run for the whole publication.
    stop = true;
    for (auto& t : churners) t.join();
    // Churning subscriptions never cost the steady one a record.
    EXPECT_EQ(steadyDelivered.load(), kPublishers * kPerPublisher);
    bus->Close();
}

}  // namespace
}  // namespace trevanik::eventbus
