/*
 * Delivers published records to handlers registered per topic. Subscriptions live in subscribers_,
 * keyed by topic and then by an id that only grows, and mu_ guards them: changes take it
 * exclusively, while publishing takes it shared. publishErased copies the topic's subscriptions
 * and calls them after releasing the lock, catching and logging any exception so one handler
 * cannot stop the rest. Close clears everything and marks the bus closed; after that, subscribe
 * fails, publish only warns and unsubscribe does nothing.
 */
#include "backend/eventbus/eventbus.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/gotime.h"

namespace trevanik::eventbus {

std::string typeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // Falls back to the raw name when demangling fails; passing a null result to free does
    // nothing.
    std::string out = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return out;
}

std::shared_ptr<EventBus> EventBus::New(ConsoleSink sink) {
    // The bus is built straight into a shared_ptr, so weak_from_this in subscribeErased has an
    // owner.
    std::shared_ptr<EventBus> bus(new EventBus(std::move(sink)));
    bus->logInfo("new EventBus created");
    return bus;
}

void EventBus::logInfo(std::string_view text) const {
    sink_(Stream::Out, fmt::format("[{}] INFO [eventbus]: {}", formatClock(GoTime::now()), text));
}

void EventBus::logWarn(std::string_view text) const {
    sink_(Stream::Err, fmt::format("[{}] WARN [eventbus]: {}", formatClock(GoTime::now()), text));
}

void EventBus::logError(std::string_view text) const {
    sink_(Stream::Err, fmt::format("[{}] ERROR [eventbus]: {}", formatClock(GoTime::now()), text));
}

Result<UnsubscribeFunc> EventBus::subscribeErased(const std::string& topic, std::string name,
                                                  const std::type_info&, ErasedHandler handler,
                                                  bool handlerEmpty) {
    // This check runs before the lock is taken, so an empty handler is refused even on a closed
    // bus.
    if (handlerEmpty) {
        logError(fmt::format("subscribe failed: handler cannot be nil (subscriber: {})", name));
        return Error("handler cannot be nil");
    }
    std::unique_lock lock(mu_);
    if (name.empty()) name = "unknown";
    if (closed_) {
        logWarn(fmt::format("subscribe failed: bus is closed for topic '{}' (subscriber: {})",
                            topic, name));
        return Error("bus is closed");
    }
    // Pre-increment makes ids start at 1, and they are never reused within a bus.
    const std::uint64_t id = ++nextID_;
    auto& topicSubs = subscribers_[topic];
    topicSubs.emplace(id, subscription{std::move(handler), name});
    logInfo(fmt::format("'{}' subscribed to topic '{}' with id {} (total handlers: {})", name,
                        topic, id, topicSubs.size()));
    // The returned function holds only a weak pointer and the id. Calling it after the bus is gone
    // does nothing, and calling it twice finds nothing the second time.
    std::weak_ptr<EventBus> weak = weak_from_this();
    return UnsubscribeFunc([weak, topic, id] {
        if (auto bus = weak.lock()) bus->unsubscribe(topic, id);
    });
}

void EventBus::unsubscribe(const std::string& topic, std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return;
    auto sub = it->second.find(id);
    if (sub == it->second.end()) return;
    std::string name = std::move(sub->second.name);
    it->second.erase(sub);
    logInfo(fmt::format("'{}' (id {}) unsubscribed from topic '{}'", name, id, topic));
    // A topic is dropped when its last subscriber leaves, so subscribers_ holds only topics that
    // have handlers.
    if (it->second.empty()) {
        subscribers_.erase(it);
        logInfo(fmt::format("removed empty topic '{}'", topic));
    }
}

void EventBus::publishErased(const std::string& topic, const std::any& record) {
    // Copies are taken under the shared lock and the handlers run without it, so a handler may
    // subscribe, unsubscribe or publish. A subscription removed after the copy may still receive
    // this record.
    std::vector<subscription> targets;
    bool closed;
    {
        std::shared_lock lock(mu_);
        closed = closed_;
        if (!closed) {
            auto it = subscribers_.find(topic);
            if (it != subscribers_.end()) {
                targets.reserve(it->second.size());
                for (const auto& [id, sub] : it->second) targets.push_back(sub);
            }
        }
    }
    if (closed) {
        logWarn(fmt::format("publish failed: bus is closed for topic '{}'", topic));
        return;
    }
    for (const auto& target : targets) {
        try {
            target.handler(record);
        } catch (const std::exception& e) {
            logError(fmt::format("handler from '{}' panicked for topic '{}': {}", target.name,
                                 topic, e.what()));
        } catch (...) {
            logError(fmt::format("handler from '{}' panicked for topic '{}': {}", target.name,
                                 topic, "unknown exception"));
        }
    }
}

void EventBus::Close() {
    std::unique_lock lock(mu_);
    // Closing a second time only warns and changes nothing.
    if (closed_) {
        logWarn("close called on an already closed bus");
        return;
    }
    std::size_t subs = 0;
    for (const auto& [topic, m] : subscribers_) subs += m.size();
    std::size_t topics = subscribers_.size();
    closed_ = true;
    subscribers_.clear();
    logInfo(fmt::format("bus closed, removed {} subscribers across {} topics", subs, topics));
}

}  // namespace trevanik::eventbus
