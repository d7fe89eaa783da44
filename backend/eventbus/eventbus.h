// The in-process publish/subscribe bus: typed, synchronous delivery on the publisher's thread.
#pragma once

#include <any>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/result.h"

namespace trevanik::eventbus {

// A record type with a fixed topic, the same for every value of the type.
template <class T>
concept Event = std::copy_constructible<T> && std::default_initializable<T> &&
    requires(const T& t) {
    { t.GetTopic() } -> std::convertible_to<std::string_view>;
};

using UnsubscribeFunc = std::function<void()>;

// Where the bus prints its own console lines; tests replace it.
using ConsoleSink = std::function<void(Stream, std::string_view)>;

class EventBus : public std::enable_shared_from_this<EventBus> {
  public:
    // An empty, open bus; prints "new EventBus created".
    static std::shared_ptr<EventBus> New(ConsoleSink sink = writeConsoleLine);

    void Close();

    // Type-erased forms behind Subscribe and Publish.
    using ErasedHandler = std::function<void(const std::any&)>;
    Result<UnsubscribeFunc> subscribeErased(const std::string& topic, std::string name,
                                            const std::type_info& type, ErasedHandler handler,
                                            bool handlerEmpty);
    void publishErased(const std::string& topic, const std::any& record);

    void logInfo(std::string_view text) const;
    void logWarn(std::string_view text) const;
    void logError(std::string_view text) const;

  private:
    explicit EventBus(ConsoleSink sink) : sink_(std::move(sink)) {}
    void unsubscribe(const std::string& topic, std::uint64_t id);

    struct subscription {
        ErasedHandler handler;
        std::string name;
    };

    mutable std::shared_mutex mu_;
    std::map<std::string, std::map<std::uint64_t, subscription>> subscribers_;
    std::atomic<std::uint64_t> nextID_{0};
    bool closed_ = false;
    ConsoleSink sink_;
};

// Readable name of a C++ type for console lines.
std::string typeName(const std::type_info& type);

template <Event T>
Result<UnsubscribeFunc> Subscribe(EventBus& bus, std::string name,
                                  std::function<void(const T&)> handler) {
    const bool empty = !handler;
    const std::string topic(T{}.GetTopic());
    EventBus::ErasedHandler wrapper = [&bus, topic,
                                       handler = std::move(handler)](const std::any& record) {
        if (const T* typed = std::any_cast<T>(&record)) {
            handler(*typed);
        } else {
            bus.logWarn("event type mismatch for topic '" + topic + "': expected " +
                        typeName(typeid(T)) + ", got " + typeName(record.type()));
        }
    };
    return bus.subscribeErased(topic, std::move(name), typeid(T), std::move(wrapper), empty);
}

template <Event T>
void Publish(EventBus& bus, const T& record) {
    bus.publishErased(std::string(record.GetTopic()), std::any(record));
}

}  // namespace trevanik::eventbus
