/*
 * Runs App's start-up and shutdown with four FakeService objects, turned into Service entries in
 * kServices order, plus a main logger writing to t.log in a temp folder and an event bus. A
 * Journal records what every fake does on whatever thread, with the time and whether the root
 * context was already cancelled. That record lets cases check thread use, stop order, pauses
 * between stops and waits. Each case builds a Rig and gives App a main-loop lambda, usually one
 * that returns once all four services are running. After App is destroyed, it compares the file's
 * messages with kSequence plus the lines that case adds.
 */
#include "main/app.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/eventbus/events.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::main {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using trevanik::testing::readLines;
using trevanik::testing::TempDir;
using Clock = std::chrono::steady_clock;

// What the fake services did, in order, from every thread.
struct Journal {
    struct Entry {
        std::string what;
        std::thread::id thread;
        Clock::time_point at;
        // Shows whether a service was stopped before or after the root context was cancelled.
        bool rootCancelled;
    };
    // mu guards entries; cv is signalled on every add so waitFor can recount.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> entries;
    // Must be set before the first add, since add dereferences it; Rig sets it in its constructor.
    ContextPtr root;

    void add(std::string what) {
        std::lock_guard lock(mu);
        entries.push_back(
            {std::move(what), std::this_thread::get_id(), Clock::now(), root->cancelled()});
        cv.notify_all();
    }
    // Copies the matches under the lock, so callers can use them while service threads keep
    // adding.
    std::vector<Entry> starting(const std::string& prefix) {
        std::lock_guard lock(mu);
        std::vector<Entry> out;
        for (const auto& e : entries) {
            if (e.what.starts_with(prefix)) out.push_back(e);
        }
        return out;
    }
    // Counts "run " entries and blocks until at least `runs` services have entered Run; main loops
    // pass 4 so shutdown starts only once every service thread is up.
    void waitFor(std::size_t runs) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
            std::size_t n = 0;
            for (const auto& e : entries) n += e.what.starts_with("run ");
            return n >= runs;
        });
    }
};

// A service of the usual shape: Run waits for its context, then cleans up.
class FakeService {
  public:
    // Each fake owns a child of the root context, so its Stop cancels only that child and leaves
    // the other services waiting.
    FakeService(std::string name, const ContextPtr& root, Journal& journal)
        : name_(std::move(name)), ctx_(root->child()), journal_(journal) {}

    void Run() {
        // Recorded before the throw, so waitFor(4) still completes when throwInRun is set.
        journal_.add("run " + name_);
        if (throwInRun) throw std::runtime_error("boom in " + name_);
        ctx_->wait();
        if (cleanup) cleanup();
        journal_.add("cleaned " + name_);
    }
    void Stop() {
        // exchange makes repeat calls do nothing, so a second Stop adds no second "stop" entry;
        // the ShutDown case relies on exactly four.
        if (stopped_.exchange(true)) return;
        journal_.add("stop " + name_);
        ctx_->cancel();
    }

    // Runs on the service's thread after its context ends and before "cleaned"; cases use it to
    // delay a service's end or hold it forever.
    std::function<void()> cleanup;
    bool throwInRun = false;

  private:
    std::string name_;
    ContextPtr ctx_;
    Journal& journal_;
    std::atomic<bool> stopped_{false};
};

// The main logger's messages as they reached the log file, without time stamps.
std::vector<std::string> fileMessages(const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const auto& line : readLines(file)) {
        // Cuts from the space before the first " [", dropping the timestamp; lines without " [",
        // such as "File logging initialized.", are kept whole.
        std::size_t level = line.find(" [");
        out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    }
    return out;
}

// In start order, as the program wires them.
const std::pair<const char*, const char*> kServices[] = {
    {"mediasource", "Stopping media source manager..."},
    {"webserver", "Stopping web server..."},
    {"obsclient", "Stopping OBS client..."},
    {"scheduler", "Stopping scheduler..."}};

struct Rig {
    TempDir dir;
    ContextPtr root = Context::background();
    Journal journal;
    logger::LoggerPtr log;
    // A bus whose sink discards whatever it is given.
    std::shared_ptr<eventbus::EventBus> bus =
        eventbus::EventBus::New([](Stream, std::string_view) {});
    std::vector<std::shared_ptr<FakeService>> fakes;

    Rig() {
        journal.root = root;
        log = logger::Logger::NewLogger({}, logger::Level::Error, logger::Level::Debug,
                                        logger::Level::Debug, (dir / "t.log").string());
        for (auto [name, message] : kServices) {
            fakes.push_back(std::make_shared<FakeService>(name, root, journal));
        }
    }

    // pause is the gap App leaves between stopping services, checked at 100 ms in the first case.
    // runWait is how long App waits for each stopped service; its 5 s default is cut to 50 ms
    // where a cleanup never ends.
    App::Parts parts(std::function<void()> mainLoop, std::chrono::milliseconds pause,
                     std::chrono::milliseconds runWait = std::chrono::seconds(5)) {
        std::vector<Service> services;
        for (std::size_t i = 0; i < fakes.size(); ++i) {
            services.push_back(serviceOf(kServices[i].first, kServices[i].second, fakes[i]));
        }
        return App::Parts{
            root,  log,    log->WithModule("main"), bus, std::move(services), std::move(mainLoop),
            pause, runWait};
    }
};

// The stop lines run in reverse of kServices. Cases insert their own lines at end() - 2, just
// before "Closing logger...".
const std::vector<std::string> kSequence = {
    "File logging initialized.",
    "[INFO] Starting background runner services... module=main",
    "[INFO] All background services are running. module=main",
    "[INFO] Starting GUI. This will block until the application exits. module=main",
    "[INFO] GUI closed. Beginning graceful shutdown sequence. module=main",
    "[INFO] Stopping scheduler... module=main",
    "[INFO] Stopping OBS client... module=main",
    "[INFO] Stopping web server... module=main",
    "[INFO] Stopping media source manager... module=main",
    "[INFO] Closing logger... module=main",
    "[DEBUG] Application shutdown complete. module=main",
};

TEST(App, ClosingTheWindowStopsServicesInReverseOrderWithPauses) {
    Rig rig;
    std::thread::id mainThread = std::this_thread::get_id();
    {
        // The main loop returns as soon as all four services run, standing in for a closed window.
        App app(rig.parts([&] { rig.journal.waitFor(4); }, std::chrono::milliseconds(100)));
        app.Run();
        // Checked while App is still alive, right after Run returns.
        EXPECT_TRUE(rig.root->cancelled());
    }
    // Read only after App is destroyed, so nothing more can reach the file.
    EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(kSequence));

    auto runs = rig.journal.starting("run ");
    ASSERT_EQ(runs.size(), 4u);
    std::set<std::thread::id> threads;
    for (const auto& r : runs) {
        // Every Run must be on a thread other than the caller's, and the set below must hold four
        // distinct threads.
        EXPECT_NE(r.thread, mainThread);
        threads.insert(r.thread);
    }
    EXPECT_EQ(threads.size(), 4u);

    auto stops = rig.journal.starting("stop ");
    std::vector<std::string> order;
    for (const auto& s : stops) order.push_back(s.what);
    EXPECT_THAT(order, ElementsAre("stop scheduler", "stop obsclient", "stop webserver",
                                   "stop mediasource"));
    for (std::size_t i = 1; i < stops.size(); ++i) {
        // Consecutive stops must be at least the 100 ms pause apart.
        EXPECT_GE(stops[i].at - stops[i - 1].at, std::chrono::milliseconds(100));
    }
    for (const auto& s : stops) EXPECT_FALSE(s.rootCancelled) << s.what;
    // After Run the bus must refuse a new subscription.
    EXPECT_FALSE(eventbus::Subscribe<eventbus::OBSConnected>(*rig.bus, "late",
                                                             [](const eventbus::OBSConnected&) {})
                     .ok());
}

TEST(App, SignalBeforeTheMainLoopStillRunsTheWholeSequence) {
    Rig rig;
    // Root is already cancelled, so the main loop's wait returns at once, yet every log line and
    // every cleanup still happens.
    rig.root->cancel();  // what the signal task does
    {
        App app(rig.parts([&] { rig.root->wait(); }, std::chrono::milliseconds(0)));
        app.Run();
    }
    EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(kSequence));
    EXPECT_EQ(rig.journal.starting("cleaned ").size(), 4u);
}

TEST(App, SignalDuringTheMainLoopEndsItAndShutsDown) {
    Rig rig;
    {
        App app(rig.parts(
            [&] {
                rig.journal.waitFor(4);
                // Cancelled from another thread and joined, so the cancellation has happened
                // before the loop waits on root.
                std::thread([root = rig.root] { root->cancel(); }).join();
                rig.root->wait();
            },
            std::chrono::milliseconds(0)));
        app.Run();
    }
    EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(kSequence));
}

// A main loop that cannot return (its display is gone) runs the shutdown from inside itself, and
// Run does not run it again.
TEST(App, ShutDownFromInsideTheMainLoopRunsTheSequenceOnce) {
    Rig rig;
    {
        // The pointer is filled in after App is built from the moved parts and before Run, so the
        // loop can call ShutDown on it; the checks right after ShutDown show the whole shutdown
        // finished inside that call.
        App* app = nullptr;
        App::Parts parts = rig.parts(
            [&] {
                rig.journal.waitFor(4);
                app->ShutDown();
                EXPECT_TRUE(rig.root->cancelled());
                EXPECT_EQ(rig.journal.starting("cleaned ").size(), 4u);
            },
            std::chrono::milliseconds(0));
        App running(std::move(parts));
        app = &running;
        running.Run();
    }
    EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(kSequence));
    // Four stops, not eight, show that Run did not repeat the shutdown after the loop returned.
    EXPECT_EQ(rig.journal.starting("stop ").size(), 4u);
}

TEST(App, EachStoppedServiceIsWaitedForSoItsCleanupLinesComeBeforeTheLoggerCloses) {
    Rig rig;
    auto mediaLog = rig.log->WithModule("mediasource");
    // The 150 ms sleep makes the cleanup line late. It must still come before "Closing logger...",
    // so App has to wait for each stopped service's thread.
    rig.fakes[0]->cleanup = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        mediaLog->Info("Capture devices released.");
    };
    {
        App app(rig.parts([&] { rig.journal.waitFor(4); }, std::chrono::milliseconds(0)));
        app.Run();
    }
    std::vector<std::string> expected = kSequence;
    expected.insert(expected.end() - 2, "[INFO] Capture devices released. module=mediasource");
    EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(expected));
}

TEST(App, ReturnsAfterTheWaitWhenACleanupNeverEnds) {
    Rig rig;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Blocks mediasource's cleanup until `release` is set, so that service never finishes within
    // the 50 ms wait.
    rig.fakes[0]->cleanup = [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    };
    {
        App app(rig.parts([&] { rig.journal.waitFor(4); }, std::chrono::milliseconds(0),
                          std::chrono::milliseconds(50)));
        app.Run();
        EXPECT_TRUE(rig.root->cancelled());
        // Run returned while that cleanup was still blocked.
        EXPECT_TRUE(rig.journal.starting("cleaned mediasource").empty());
        {
            // Released before App is destroyed, so the blocked thread can finish; afterwards
            // exactly one "cleaned mediasource" entry exists.
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
    }
    EXPECT_EQ(rig.journal.starting("cleaned mediasource").size(), 1u);
    std::vector<std::string> expected = kSequence;
    expected.insert(expected.end() - 2,
                    "[WARN] Service did not stop in time; leaving it behind module=main "
                    "service=mediasource wait=50ms");
    EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(expected));
}

// The capture tasks are waited for once the last service (the media source, which closes the
// devices) has stopped, before the logger closes; those still running then are named.
TEST(App, CaptureTasksAreWaitedForAfterTheLastServiceAndLateOnesAreNamed) {
    // `late` is what the stub reports as still running; `lines` is what App must log for them.
    struct Case {
        std::vector<std::string> late;
        std::vector<std::string> lines;  // before "Closing logger..."
    };
    const Case cases[] = {
        {{}, {}},
        {{"rtp writer", "rtcp reader"},
         {"[ERROR] Tasks did not end in time module=main tasks=[rtp writer rtcp reader] "
          "wait=250ms"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto parts = rig.parts([&] { rig.journal.waitFor(4); }, std::chrono::milliseconds(0));
        std::vector<std::chrono::milliseconds> limits;
        parts.captureTaskWait = std::chrono::milliseconds(250);
        // Records the limit it was given and a journal entry, then returns this case's late names.
        parts.waitForCaptureTasks = [&](std::chrono::milliseconds limit) {
            limits.push_back(limit);
            rig.journal.add("wait for capture tasks");
            return c.late;
        };
        {
            App app(std::move(parts));
            app.Run();
        }
        EXPECT_THAT(limits, ElementsAre(std::chrono::milliseconds(250)));
        std::vector<std::string> order;
        for (const auto& e : rig.journal.entries) {
            if (!e.what.starts_with("run ")) order.push_back(e.what);
        }
        // The capture-task wait must be the last entry, right after the cleanup of mediasource,
        // which is first in kServices and so stopped last.
        EXPECT_EQ(order.back(), "wait for capture tasks");
        EXPECT_EQ(order.end()[-2], "cleaned mediasource");
        std::vector<std::string> expected = kSequence;
        expected.insert(expected.end() - 2, c.lines.begin(), c.lines.end());
        EXPECT_THAT(fileMessages(rig.dir / "t.log"), ElementsAreArray(expected));
    }
}

TEST(App, FaultInAServiceThreadIsLoggedAndTheRestGoesOn) {
    Rig rig;
    // Index 1 is webserver. Its Run records "run" and then throws, and shutdown still stops it
    // with the others.
    rig.fakes[1]->throwInRun = true;
    {
        App app(rig.parts([&] { rig.journal.waitFor(4); }, std::chrono::milliseconds(0)));
        app.Run();
    }
    // The fault line may come at any point, since that thread runs on its own.
    auto lines = fileMessages(rig.dir / "t.log");
    const std::string fault =
        "[ERROR] Service ended by an unexpected fault module=main service=webserver error=boom in "
        "webserver";
    // erase returns the count removed, so the fault line must appear exactly once, wherever it
    // falls.
    EXPECT_EQ(std::erase(lines, fault), 1u);
    EXPECT_THAT(lines, ElementsAreArray(kSequence));
}

}  // namespace
}  // namespace trevanik::main
