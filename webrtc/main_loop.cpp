/*
 * Runs one GLib main context on a thread of its own and funnels work onto it. post() appends to a
 * mutex-guarded queue and keeps at most one idle source pending, which drain() empties in order.
 * invoke() is a blocking call built on post(), and addTimer() attaches timeout sources whose
 * callbacks GLib owns. Start() returns only after the thread has pushed the context as its default
 * and recorded its id, and the destructor quits by posting, then joins.
 */
#include "webrtc/main_loop.h"

#include <future>
#include <utility>

#include <glib.h>

namespace webrtc {

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        // Stops the timer held now before taking over the other's source, so the old one does not
        // keep ticking unowned.
        reset();
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void Timer::reset() {
    if (!source_) return;
    // Destroying detaches the source so no further tick is dispatched, and the unref drops the
    // reference this holder kept.
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
}

MainLoop::MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

std::shared_ptr<MainLoop> MainLoop::Start() {
    std::shared_ptr<MainLoop> loop(new MainLoop());
    std::promise<std::thread::id> started;
    auto startedId = started.get_future();
    // Capturing started by reference holds up, because Start blocks on startedId.get() until the
    // thread has set the value.
    loop->thread_ = std::thread([raw = loop.get(), &started] {
        g_main_context_push_thread_default(raw->context_);
        started.set_value(std::this_thread::get_id());
        g_main_loop_run(raw->loop_);
        // Tasks posted while quitting still run: they may release what their callers wait for.
        while (g_main_context_iteration(raw->context_, FALSE)) {
        }
        g_main_context_pop_thread_default(raw->context_);
    });
    loop->threadId_ = startedId.get();
    return loop;
}

MainLoop::~MainLoop() {
    // Quit from inside the loop: a quit that came before g_main_loop_run began would be forgotten
    // by it, and the join below would wait for ever.
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool MainLoop::onLoopThread() const {
    return std::this_thread::get_id() == threadId_;
}

void MainLoop::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        // Only a post that finds no drain pending schedules one. Example: three posts before the
        // loop wakes make one idle source, which runs all three in order.
        schedule = !std::exchange(drainScheduled_, true);
    }
    if (schedule) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &MainLoop::drain, this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }
}

int MainLoop::drain(void* self) {
    auto* loop = static_cast<MainLoop*>(self);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(loop->mu_);
        // Swapping under the lock and running outside it lets a task post more work. That work
        // goes into the emptied queue and schedules a fresh drain.
        tasks.swap(loop->tasks_);
        loop->drainScheduled_ = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
}

void MainLoop::invoke(const std::function<void()>& task) {
    // Running inline on the loop thread avoids waiting on a task that only this same thread could
    // run.
    if (onLoopThread()) {
        task();
        return;
    }
    std::promise<void> done;
    // The references to task and done stay valid because this thread waits on done until the task
    // has finished.
    post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

namespace {

using Tick = std::function<bool()>;

gboolean runTick(gpointer data) {
    // A tick that returns false removes its source, and GLib then calls freeTick.
    return (*static_cast<Tick*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeTick(gpointer data) {
    std::unique_ptr<Tick> owned(static_cast<Tick*>(data));
}

}  // namespace

Timer MainLoop::addTimer(std::chrono::milliseconds period, std::function<bool()> tick) {
    GSource* source = g_timeout_source_new(static_cast<guint>(period.count()));
    // GLib owns the callback from here on and frees it with the source.
    auto owned = std::make_unique<Tick>(std::move(tick));
    g_source_set_callback(source, &runTick, owned.release(), &freeTick);
    g_source_attach(source, context_);
    // The Timer keeps the reference from g_timeout_source_new, while attaching gave the context a
    // reference of its own.
    return Timer(source);
}

}  // namespace webrtc
