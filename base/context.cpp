/*
 * Implements cancellable contexts: cancel() sets done_ once under mu_, wakes every waiter on cv_,
 * then runs the registered callbacks. A child cancels itself through a callback on its parent that
 * holds only a weak pointer, so the parent never keeps a child alive; the child's parentReg_
 * removes that callback from the parent when the child is destroyed.
 */
#include "base/context.h"

namespace trevanik {

ContextPtr Context::background() {
    return ContextPtr(new Context());
}

ContextPtr Context::child() {
    ContextPtr c(new Context());
    std::weak_ptr<Context> weakChild = c;
    c->parentReg_ = onCancel([weakChild] {
        if (auto strong = weakChild.lock()) strong->cancel();
    });
    return c;
}

Context::~Context() {
    parentReg_.reset();
}

void Context::cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        // Swapping the list out under the lock lets the callbacks run without mu_, so one may call
        // onCancel or Registration::reset on this context without deadlock; a second cancel
        // returns early at done_.
        callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, cb] : callbacks) cb();
}

bool Context::cancelled() const {
    std::lock_guard lock(mu_);
    return done_;
}

std::string Context::err() const {
    return cancelled() ? "context canceled" : std::string();
}

bool Context::waitFor(Clock::duration d) const {
    return waitUntil(Clock::now() + d);
}

bool Context::waitUntil(Clock::time_point t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [this] { return done_; });
}

void Context::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
}

Context::Registration Context::onCancel(std::function<void()> cb) {
    std::unique_lock lock(mu_);
    if (done_) {
        // Unlocking before cb() lets the callback reenter this context; the empty Registration
        // returned has id 0, so its reset does nothing.
        lock.unlock();
        cb();
        return {};
    }
    std::uint64_t id = nextId_++;
    callbacks_.emplace_back(id, std::move(cb));
    return Registration(weak_from_this(), id);
}

void Context::removeCallback(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
    other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        ctx_ = std::move(other.ctx_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Context::Registration::~Registration() {
    reset();
}

void Context::Registration::reset() {
    if (id_ != 0) {
        if (auto ctx = ctx_.lock()) ctx->removeCallback(id_);
    }
    id_ = 0;
    ctx_.reset();
}

}  // namespace trevanik
