/*
 * Joins a connection's Link to the handler's stub registry, a Limiter and an optional Connector.
 * Outgoing calls go through Send, which waits on Link::Exchange, or through Post, which is
 * one-way; both place the call with the limiter, log it and count its traffic. Incoming calls
 * arrive in Serve, which runs them through Run under a RunningRequest and turns every exception
 * into a failed Outcome. The connection's end goes through Ended once: it drops the stubs, tells
 * the connector, then runs the disconnect callbacks. Bind lists the endpoint in the live table,
 * and the destructor takes it out.
 */
#include "endpoint.h"

#include <algorithm>

#include "calllog.h"
#include "live/open_endpoints.h"
#include "ipc2/errors.h"
#include "ipc2/requestheader.h"
#include "running.h"
#include "trace/trace.h"

namespace zel::proglibs::ipc2 {

Link::~Link() = default;

namespace {

void Trace(const Endpoint& endpoint, const std::string& text) {
    if (!trace_enabled(1)) return;
    dus_trc_log(__FILE__, __LINE__, "Endpoint", "ipc2",
                dus_trc_msg("connection (%s side, peer pid %d): %s", endpoint.IsServer() ? "server" : "client",
                            static_cast<int>(endpoint.GetPeerCredentials().pid), text.c_str()));
}

}  // namespace

// A limiter passed in is shared; without one the endpoint makes its own. Peer memory is keyed by
// the peer's uid only when countsPeerMemory is set, else by (uid_t)-1, and a call timeout below 1
// ms is raised to 1.
Endpoint::Endpoint(Options options, std::shared_ptr<Link> link, std::shared_ptr<Limiter> limiter)
    : RegistryConnectionHandler(std::move(options.modules), options.isServer, options.limits),
      limiter_(limiter ? std::move(limiter) : std::make_shared<Limiter>(options.limits, std::move(options.serverName))),
      link_(std::move(link)),
      memory_(std::make_shared<PeerMemory>(options.limits, options.countsPeerMemory ? link_->Peer().uid
                                                                                       : static_cast<uid_t>(-1))),
      timeoutMs_(std::max(options.limits.callTimeoutMs, 1)),
      timesCalls_(options.timesCalls) {
    if (options.countsPeerMemory) Registry().ChargeStubsTo(memory_);
}

Endpoint::~Endpoint() {
    // The endpoint leaves the live table only if Bind entered it. The link is closed whatever its
    // state.
    if (listed_.load(std::memory_order_acquire)) live::Leave(this);
    link_->Close("the connection's handler was released");
}

void Endpoint::Bind(const std::shared_ptr<Connector>& connector, bool toldOfStart) {
    connector_ = connector;
    // This release store pairs with the acquire load in TellConnector.
    toldOfStart_.store(toldOfStart, std::memory_order_release);
    // Listed here rather than when made: the table reaches an endpoint through its owner, which it
    // has only once made.
    if (!listed_.exchange(true, std::memory_order_acq_rel)) live::Enter(this);
}

void Endpoint::LogOutgoing(const ByteStream& request, bool sendFlag) {
    // connector_ is weak; once the connector is gone, the default writer logs the call.
    if (auto connector = connector_.lock()) {
        connector->LogCall(*this, CallDirection::Outgoing, request, sendFlag);
    } else {
        detail::WriteCallLog(*this, CallDirection::Outgoing, request, sendFlag);
    }
}

void Endpoint::SetCallTimeout(std::chrono::milliseconds timeout) {
    // A zero or negative timeout becomes 1 ms, and setting any timeout turns call timing on for
    // this endpoint.
    timeoutMs_.store(std::max<std::int64_t>(timeout.count(), 1), std::memory_order_relaxed);
    timesCalls_.store(true, std::memory_order_relaxed);
}

Clock::time_point Endpoint::DeadlineOf(const ByteStream& request, Clock::time_point& now) const {
    if (RunningRequest::Cancelled())
        throw DeadlineError(PeekedHeader::Of(request).Describe() + " was not made: the request it serves was given up on");
    // The deadline is the earliest of the call's own deadline, the deadline of the request being
    // served, and, when timing is on, now plus the timeout. For example, with no outer bound and a
    // 500 ms timeout, the deadline is now + 500 ms.
    const Clock::time_point bound = std::min(CallDeadline::Current(), RunningRequest::Deadline());
    const bool timed = timesCalls_.load(std::memory_order_relaxed);
    // An untimed call with no outer bound returns before reading the clock and leaves `now` as it
    // was passed in.
    if (!timed && bound == Clock::time_point::max()) return bound;
    now = Clock::now();
    const Clock::time_point deadline =
        timed ? std::min(bound, now + std::chrono::milliseconds(timeoutMs_.load(std::memory_order_relaxed))) : bound;
    // A deadline already past throws before anything is sent.
    if (deadline <= now) ThrowExpired(request, now, deadline);
    return deadline;
}

void Endpoint::ThrowExpired(const ByteStream& request, Clock::time_point made, Clock::time_point deadline) const {
    // A negative span is shown as 0 ms.
    const auto allowed = std::chrono::round<std::chrono::milliseconds>(deadline - made).count();
    throw DeadlineError(PeekedHeader::Of(request).Describe() + " on the connection to '" + limiter_->ServerName() +
                        "' got no answer within its deadline of " + std::to_string(std::max<long long>(allowed, 0)) +
                        " ms");
}

std::shared_ptr<ByteStream> Endpoint::Send(std::shared_ptr<ByteStream> request, bool sendFlag) {
    if (!request) throw StreamError("no request to send");
    // A closed link gives null, the same result as a Lost outcome.
    if (!link_->IsOpen()) return nullptr;
    const int depth = limiter_->PlaceOutgoing(*request, false);
    Clock::time_point made{};
    const Clock::time_point deadline = DeadlineOf(*request, made);
    // OpenCall lasts until Send returns or throws.
    OpenCall open(*limiter_, *request, false);
    LogOutgoing(*request, sendFlag);
    live::InFlight counted(traffic_.callsOut);
    traffic_.Sent(request->Size());
    Outcome outcome = link_->Exchange(request, depth, deadline);
    if (outcome.payload) traffic_.Received(outcome.payload->Size());
    switch (outcome.kind) {
    case Outcome::Kind::Reply: break;
    case Outcome::Kind::Failed: throw RemoteError(outcome.Text());
    case Outcome::Kind::OverLimit: throw LimitError(outcome.Text());
    case Outcome::Kind::Lost: return nullptr;
    // ThrowExpired always throws, so this case never falls through to the payload use below.
    case Outcome::Kind::Expired: ThrowExpired(*request, made, deadline);
    }
    // The reply is rewound and given the limiter's decode allowance before the caller reads it.
    outcome.payload->Seek(0);
    outcome.payload->SetDecodeAllowance(limiter_->Get().maxDecodedBytes);
    return std::move(outcome.payload);
}

void Endpoint::Post(std::shared_ptr<ByteStream> request, bool sendFlag) {
    if (!request) throw StreamError("no request to send");
    // Post sets no deadline, waits for no reply and is not counted in flight.
    if (!link_->IsOpen()) return;
    const int depth = limiter_->PlaceOutgoing(*request, true);
    OpenCall open(*limiter_, *request, true);
    LogOutgoing(*request, sendFlag);
    traffic_.Sent(request->Size());
    link_->Post(request, depth);
}

Outcome Endpoint::Serve(const std::shared_ptr<Endpoint>& self, std::shared_ptr<ByteStream> request, int depth,
                        bool oneWay, Clock::time_point deadline, const std::atomic<bool>* cancelled) noexcept {
    live::InFlight counted(traffic_.callsIn);
    traffic_.Received(request->Size());
    Outcome outcome = Run(self, std::move(request), depth, oneWay, deadline, cancelled);
    // A one-way request's reply is never sent, so it is not counted.
    if (!oneWay && outcome.payload) traffic_.Sent(outcome.payload->Size());
    return outcome;
}

Outcome Endpoint::Run(const std::shared_ptr<Endpoint>& self, std::shared_ptr<ByteStream> request, int depth,
                      bool oneWay, Clock::time_point deadline, const std::atomic<bool>* cancelled) noexcept {
    // A one-way depth is clamped to between 1 and maxCallDepth, so 0 becomes 1.
    if (oneWay) depth = std::clamp(depth, 1, limiter_->Get().maxCallDepth);
    // The header is peeked at the current position before dispatch consumes the request, so
    // failures can still name the call.
    const PeekedHeader call = PeekedHeader::Of(*request, request->Position());
    request->SetDecodeAllowance(limiter_->Get().maxDecodedBytes);
    try {
        RunningRequest running(*this, depth, deadline, cancelled);
        const std::shared_ptr<Connector> connector = connector_.lock();
        // Without a connector the request goes straight to its stub, logged by the default writer.
        std::shared_ptr<ByteStream> reply = connector ? connector->Receive(std::move(request), self)
                                                      : detail::DispatchToStub(nullptr, request, self);
        if (!reply) return Unanswered(oneWay, Outcome::Failure("no reply for " + call.Describe()));
        // A reply too large for the limits becomes a refusal instead of an answer.
        if (!limiter_->Fits(reply->Size()))
            return Unanswered(oneWay, Outcome::Refusal(limiter_->ReplyText(call, reply->Size())));
        return Outcome::Answer(std::move(reply));
    } catch (const std::exception& e) {
        return Unanswered(oneWay, Outcome::Failure(call.Describe() + " failed: " + e.what()));
    } catch (...) {
        return Unanswered(oneWay, Outcome::Failure(call.Describe() + " failed with an unknown exception"));
    }
}

// Nobody receives a one-way failure, so it is only traced.
Outcome Endpoint::Unanswered(bool oneWay, Outcome outcome) const noexcept {
    if (oneWay) Trace(*this, "a one-way request failed: " + outcome.Text());
    return outcome;
}

void Endpoint::Close() { link_->Close("closed by this side"); }

bool Endpoint::IsConnected() const { return link_->IsOpen(); }

PeerCredentials Endpoint::GetPeerCredentials() const { return link_->Peer(); }

// Only the client side starts shutting down when its last proxy is released.
void Endpoint::OnLastProxyRemoved() {
    // This runs inside the registry or a proxy's destructor: the link only starts ending here.
    if (!IsServer()) link_->Shutdown("the last proxy of the connection was released");
}

void Endpoint::OnDisconnect(std::function<void()> callback) {
    if (!callback) return;
    {
        MutexLock lock(callbacksMu_);
        // Once the callbacks have run, a late callback runs at once on the caller's thread,
        // outside the lock.
        if (!callbacksRan_) {
            onDisconnect_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

void Endpoint::Ended() noexcept {
    // The exchange makes only the first call do the work, whichever thread ends the connection.
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    try {
        // Stubs are dropped before the connector and callbacks hear of the end.
        Registry().Close();
    } catch (const std::exception& e) {
        Trace(*this, std::string("dropping the stubs failed: ") + e.what());
    }
    TellConnector();
    RunDisconnectCallbacks();
}

void Endpoint::TellConnector() noexcept {
    if (!toldOfStart_.load(std::memory_order_acquire)) return;
    const std::shared_ptr<Connector> connector = connector_.lock();
    if (!connector) return;
    // The end runs in destructors and on the link's threads: a connector's failure is reported, not
    // thrown.
    try {
        connector->Disconnected(std::static_pointer_cast<ConnectionHandler>(shared_from_this()));
    } catch (const std::exception& e) {
        Trace(*this, std::string("Disconnected failed: ") + e.what());
    } catch (...) {
        Trace(*this, "Disconnected failed");
    }
}

void Endpoint::RunDisconnectCallbacks() noexcept {
    std::vector<std::function<void()>> callbacks;
    {
        MutexLock lock(callbacksMu_);
        callbacksRan_ = true;
        // The callbacks are swapped out under the lock and run outside it, so a callback that
        // calls OnDisconnect runs its new callback at once instead of blocking on the lock.
        callbacks.swap(onDisconnect_);
    }
    for (auto& callback : callbacks) {
        try {
            callback();
        } catch (const std::exception& e) {
            Trace(*this, std::string("a disconnect callback failed: ") + e.what());
        } catch (...) {
            Trace(*this, "a disconnect callback failed");
        }
    }
}

namespace detail {

std::shared_ptr<ByteStream> DispatchToStub(Connector* logger, const std::shared_ptr<ByteStream>& request,
                                           const std::shared_ptr<ConnectionHandler>& handler) {
    if (!request || !handler) throw IpcError("a request needs a message and a connection");
    const std::size_t start = request->Position();
    // Reading the object id advances the stream; the header is then re-peeked from `start`.
    const int objectId = ReadLe32(*request);
    std::shared_ptr<IStub> stub = handler->GetStub(objectId);
    if (!stub) throw RemoteError("no object with id " + std::to_string(objectId) + " on this connection");
    // A request too short to name its method is logged without payload; the stub rejects it.
    const PeekedHeader call = PeekedHeader::Of(*request, start);
    // An incomplete header never allows the payload into the log.
    const bool sendFlag = call.complete && stub->GetSendFlag(static_cast<int>(call.methodId));
    if (logger) {
        logger->LogCall(*handler, CallDirection::Incoming, *request, sendFlag);
    } else {
        WriteCallLog(*handler, CallDirection::Incoming, *request, sendFlag);
    }
    return stub->Receive(request, handler);
}

}  // namespace detail
}  // namespace zel::proglibs::ipc2
