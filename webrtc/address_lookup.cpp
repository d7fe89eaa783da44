/*
 * Resolves a host name asynchronously with GLib's default resolver and passes one address, as
 * text, to a callback. Start gives GLib a heap-held extra shared_ptr to the State as the
 * callback's user data, while the lookup object keeps its own. The destructor marks the State
 * cancelled, drops the callback and cancels the lookup, so a finish that arrives later has nothing
 * to run.
 */
#include "webrtc/address_lookup.h"

#include <gio/gio.h>

#include "webrtc/glib_holders.h"

namespace webrtc {

bool isNumericAddress(const std::string& host) {
    return g_hostname_is_ip_address(host.c_str());
}

struct AddressLookup::State {
    std::function<void(std::optional<std::string>)> done;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    bool cancelled = false;

    // A failed or cancelled lookup gives a null list, so the loop does not run and done, if it
    // still runs, receives an empty optional.
    static void finished(GObject* resolver, GAsyncResult* result, gpointer data) {
        // GLib held our reference for the lookup; it comes back here whatever happened.
        std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(data));
        State& self = **owned;
        GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, nullptr);
        std::optional<std::string> chosen;
        for (GList* i = addresses; i; i = i->next) {
            auto* address = G_INET_ADDRESS(i->data);
            bool v4 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
            if (!chosen || v4) {
                GCharPtr text(g_inet_address_to_string(address));
                chosen = text.get();
                if (v4) break;
            }
        }
        g_resolver_free_addresses(addresses);
        // Moved out first: done may destroy the lookup that holds it.
        auto done = std::move(self.done);
        if (!self.cancelled && done) done(chosen);
    }
};

std::unique_ptr<AddressLookup> AddressLookup::Start(
    const std::string& host, std::function<void(std::optional<std::string>)> done) {
    std::unique_ptr<AddressLookup> lookup(new AddressLookup());
    lookup->state_ = std::make_shared<State>();
    lookup->state_->done = std::move(done);
    GObjectPtr<GResolver> resolver(g_resolver_get_default());
    auto ref = std::make_unique<std::shared_ptr<State>>(lookup->state_);
    g_resolver_lookup_by_name_async(resolver.get(), host.c_str(), lookup->state_->cancellable.get(),
                                    &State::finished, ref.release());
    return lookup;
}

AddressLookup::~AddressLookup() {
    state_->cancelled = true;
    state_->done = nullptr;
    g_cancellable_cancel(state_->cancellable.get());
}

}  // namespace webrtc
