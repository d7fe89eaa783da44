/*
 * Wraps one libnice agent that runs on the loop's GLib context. Create checks descriptor room,
 * makes an RFC 5245 agent with consent freshness in the controlled role with UPnP and ICE-TCP off,
 * connects two signals, adds one stream, reads its credentials and attaches the receive callback.
 * Signal handlers reach the callbacks only through tasks posted to the loop, while received
 * datagrams go to the callbacks straight from onReceive. A caller sets the STUN server, calls
 * gather(), passes the peer's credentials and candidates to setRemote, and reads local candidates
 * back as SDP values without the "a=" prefix.
 */
#include "webrtc/ice_transport.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nice/agent.h>

namespace webrtc {

using trevanik::Error;
using trevanik::Status;

namespace {

// The single component that every call below passes to libnice; per-component data for any other
// id is never read.
constexpr unsigned kComponent = 1;

// libnice's Connected and Ready both report Connected, and every state not listed here reports
// New.
IceState stateOf(unsigned state) {
    switch (state) {
        case NICE_COMPONENT_STATE_GATHERING: return IceState::Gathering;
        case NICE_COMPONENT_STATE_CONNECTING: return IceState::Connecting;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY: return IceState::Connected;
        case NICE_COMPONENT_STATE_FAILED: return IceState::Failed;
        default: return IceState::New;
    }
}

// Frees the list cells and the candidate each cell holds. It is used both for lists libnice
// returns and for the one setRemote builds.
struct CandidateListFree {
    void operator()(GSList* list) const {
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    }
};
using CandidateList = std::unique_ptr<GSList, CandidateListFree>;

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// The numbers below the soft limit not in use now (a new descriptor takes one of them); 0 when
// they cannot be counted (the count itself needs a descriptor).
long freeDescriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // No limit returns the largest long, so every spare count passes.
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<long>::max();
    const long below = static_cast<long>(limit.rlim_cur);
    std::unique_ptr<DIR, DirClose> dir(opendir("/proc/self/fd"));
    if (!dir) return 0;
    long used = 0;
    while (const dirent* entry = readdir(dir.get())) {
        long fd = -1;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        auto [at, ec] = std::from_chars(entry->d_name, end, fd);
        // "." and ".." do not parse as numbers and are skipped, and descriptors at or above the
        // soft limit are not counted. Example: a limit of 1024 and entries 0, 1, 2 plus the
        // directory's own 3 give used 4 and a result of 1024 - 4 + 1 = 1021.
        if (ec == std::errc() && at == end && fd < below) ++used;
    }
    // The folder's own descriptor is counted and is closed again.
    return below - used + 1;
}

}  // namespace

Status haveSpareDescriptors(int spare) {
    long free = freeDescriptors();
    // The test is strict: with spare 64, 64 free fails and 65 passes. A 0 from freeDescriptors
    // fails for any spare of 0 or more.
    if (free > spare) return {};
    return Error(fmt::format("too few file descriptors left: {} free, {} kept for the rest of the "
                             "program",
                             free, spare))
        .withStatus(EMFILE);
}

// What a signal handler holds. libnice may emit a signal on any thread that releases its lock
// (a writer sending, say), so handlers only post to the loop, and the loop finds the transport
// through a weak pointer that dies with it.
struct IceTransport::Signals {
    std::shared_ptr<MainLoop> loop;
    std::weak_ptr<Callbacks> callbacks;

    template <class F>
    void post(F f) {
        // The task captures a copy of the weak pointer rather than this Signals object, so it does
        // not depend on the handler data outliving it.
        loop->post([weak = callbacks, f = std::move(f)] {
            if (auto cb = weak.lock()) f(*cb);
        });
    }

    static void gatheringDone(NiceAgent*, unsigned, gpointer data) {
        static_cast<Signals*>(data)->post([](Callbacks& cb) {
            if (cb.gatheringDone) cb.gatheringDone();
        });
    }
    static void stateChanged(NiceAgent*, unsigned, unsigned, unsigned state, gpointer data) {
        static_cast<Signals*>(data)->post([s = stateOf(state)](Callbacks& cb) {
            if (cb.stateChanged) cb.stateChanged(s);
        });
    }
    // Given to GLib as the handler's destroy notify. Taking ownership deletes the Signals that
    // Create allocated for that handler.
    static void destroy(gpointer data, GClosure*) {
        std::unique_ptr<Signals> owned(static_cast<Signals*>(data));
    }
};

IceTransport::IceTransport(std::shared_ptr<MainLoop> loop, Callbacks callbacks)
    : loop_(std::move(loop)), callbacks_(std::make_shared<Callbacks>(std::move(callbacks))) {}

trevanik::Result<std::unique_ptr<IceTransport>> IceTransport::Create(std::shared_ptr<MainLoop> loop,
                                                                     const IceSettings& settings,
                                                                     Callbacks callbacks) {
    if (auto spare = haveSpareDescriptors(settings.spareDescriptors); !spare) return spare.error();
    std::unique_ptr<IceTransport> t(new IceTransport(loop, std::move(callbacks)));
    t->agent_ = nice_agent_new_full(loop->context(), NICE_COMPATIBILITY_RFC5245,
                                    NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (!t->agent_) return Error("failed to make the ICE agent");
    g_object_set(t->agent_, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE,
                 "stun-initial-timeout", static_cast<guint>(settings.stunInitialTimeoutMs),
                 "stun-max-retransmissions", static_cast<guint>(settings.stunRetransmissions),
                 nullptr);
    // Each handler gets its own Signals because GLib calls Signals::destroy once per handler.
    // Sharing one object would free it twice.
    auto connect = [&](const char* signal, GCallback handler) {
        auto owned = std::make_unique<Signals>(Signals{loop, t->callbacks_});
        g_signal_connect_data(t->agent_, signal, handler, owned.release(), &Signals::destroy,
                              GConnectFlags{});
    };
    connect("candidate-gathering-done", G_CALLBACK(&Signals::gatheringDone));
    connect("component-state-changed", G_CALLBACK(&Signals::stateChanged));

    // Any return from here on drops t, and its destructor unrefs the agent. While stream_ is still
    // 0, the destructor skips the stream.
    t->stream_ = nice_agent_add_stream(t->agent_, 1);
    if (t->stream_ == 0) return Error("failed to add the ICE stream");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(t->agent_, t->stream_, &ufrag, &pwd)) {
        return Error("failed to read the local ICE credentials");
    }
    // Both strings are copied into members and then released with g_free, because libnice hands
    // them to the caller.
    t->ufrag_ = ufrag;
    t->pwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);
    // Datagrams are delivered on the loop's context with this transport as user data. The
    // destructor detaches this callback before the stream goes.
    if (!nice_agent_attach_recv(t->agent_, t->stream_, kComponent, loop->context(),
                                &IceTransport::onReceive, t.get())) {
        return Error("failed to attach the ICE receiver");
    }
    return t;
}

IceTransport::~IceTransport() {
    // Resetting first makes tasks that are already posted find their weak pointer expired, and
    // makes onReceive see a null callbacks_.
    callbacks_.reset();
    if (!agent_) return;
    if (stream_ != 0) {
        // Detaching the receiver before removing the stream stops further onReceive calls that
        // would carry a pointer to this object.
        nice_agent_attach_recv(agent_, stream_, kComponent, loop_->context(), nullptr, nullptr);
        nice_agent_remove_stream(agent_, stream_);
    }
    g_object_unref(agent_);
}

void IceTransport::onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
    auto* t = static_cast<IceTransport*>(self);
    if (t->callbacks_ && t->callbacks_->received) {
        t->callbacks_->received({reinterpret_cast<const std::uint8_t*>(buf), len});
    }
}

void IceTransport::setStunServer(const StunServer& server) {
    g_object_set(agent_, "stun-server", server.address.c_str(), "stun-server-port",
                 static_cast<guint>(server.port), nullptr);
}

Status IceTransport::gather() {
    if (!nice_agent_gather_candidates(agent_, stream_)) {
        return Error("failed to gather ICE candidates");
    }
    return {};
}

Status IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                               const std::vector<std::string>& candidates) {
    if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
        return Error("failed to set the remote ICE credentials");
    }
    GSList* list = nullptr;
    for (const auto& line : candidates) {
        // libnice parses whole attribute lines, so the "a=" is put back. Lines it cannot parse are
        // skipped without an error.
        std::string sdp = "a=" + line;
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.c_str());
        if (!c) continue;
        // Only candidates for component 1 over UDP are kept. Others are freed here.
        if (c->component_id != kComponent || c->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
            nice_candidate_free(c);
            continue;
        }
        list = g_slist_append(list, c);
    }
    // Owning the list here frees it and its candidates on both returns. An empty list skips the
    // libnice call, so an offer with no usable candidates is not an error.
    CandidateList owned(list);
    if (list && nice_agent_set_remote_candidates(agent_, stream_, kComponent, list) < 0) {
        return Error("failed to set the remote ICE candidates");
    }
    return {};
}

std::vector<std::string> IceTransport::localCandidates() const {
    std::vector<std::string> out;
    CandidateList list(nice_agent_get_local_candidates(agent_, stream_, kComponent));
    for (GSList* i = list.get(); i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
        if (!sdp) continue;
        std::string line = sdp;
        g_free(sdp);
        // Strips the "a=" that the generator adds, so the values have the same form setRemote
        // takes.
        if (line.rfind("a=", 0) == 0) line.erase(0, 2);
        out.push_back(std::move(line));
    }
    return out;
}

std::optional<std::pair<std::string, int>> IceTransport::defaultCandidate() const {
    NiceCandidate* c = nice_agent_get_default_local_candidate(agent_, stream_, kComponent);
    if (!c) return std::nullopt;
    char text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, text);
    std::pair<std::string, int> out{text, static_cast<int>(nice_address_get_port(&c->addr))};
    // The default candidate is returned to the caller to free, so it is freed once its address and
    // port are copied.
    nice_candidate_free(c);
    return out;
}

bool IceTransport::send(std::span<const std::uint8_t> datagram) {
    int sent = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                               reinterpret_cast<const gchar*>(datagram.data()));
    // Any count other than the full size, including a negative error, reports false.
    return sent == static_cast<int>(datagram.size());
}

}  // namespace webrtc
