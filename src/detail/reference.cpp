#include "aai/detail/reference.h"

#include <string>

#include "aai/detail/site.h"
#include "aai/detail/wire.h"

namespace zel::iface::aai::detail {

bool OnHomeSide(const ReferenceKind& kind, const Context& context) {
    return context.handler->IsServer() == kind.homeIsService;
}

void EncodeHomeObject(const Stream& stream, std::shared_ptr<void> object, const Context& context,
                      const ReferenceKind& kind) {
    void* const raw = object.get();
    // The factory runs only when the connection has no stub for the object yet, and before
    // GetOrCreateStub returns: it refers to this frame by one pointer, which the factory's
    // std::function holds without allocating, and asks the bundle for its broker only when it runs.
    struct Made {
        const std::shared_ptr<void>& object;
        const Context& context;
        const ReferenceKind& kind;
    } made{object, context, kind};
    const proglibs::ipc2::StubFactory factory = [&made](void* stubObject, int id,
                                                        std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler) {
        return made.kind.makeStub(made.context.brokers, stubObject, id, std::move(handler), made.object);
    };
    const int id = context.handler->GetOrCreateStub(raw, kind.wireName, factory)->GetId();
    WriteObjectId(*stream, id);
}

void EncodeRemoteObject(const Stream& stream, bool empty, proglibs::ipc2::IProxy* proxy, const ReferenceKind& kind) {
    std::int32_t id = kNoObject;
    if (empty)
        ReportFatal(__FILE__, __LINE__, kind.encodeFunction,
                    std::string("Cannot encode an empty ") + kind.wireName + " reference");
    else if (proxy)
        id = proxy->GetId();
    else
        ReportFatal(__FILE__, __LINE__, kind.encodeFunction,
                    std::string("Cannot encode a ") + kind.wireName + " reference: the object is not a proxy");
    WriteObjectId(*stream, id);
}

Received ReceiveObject(const Stream& stream, const Context& context, const ReferenceKind& kind) {
    const std::int32_t id = ReadObjectId(*stream);
    Received received;
    if (OnHomeSide(kind, context)) {
        // An unknown id gives no stub; the broker's answer for a stub of another interface is
        // empty. Both end as a failed decode.
        received.stub = context.handler->GetStub(id);
    } else if (id >= 0) {
        // As for a stub: one pointer to this frame, no allocation.
        const auto made = std::make_pair(&context, &kind);
        const proglibs::ipc2::ProxyFactory factory =
            [&made](int proxyId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler) {
                return made.second->makeProxy(made.first->brokers, proxyId, std::move(handler));
            };
        received.proxy = context.handler->GetOrCreateProxy(id, factory);
    }
    return received;
}

void ReportFailedDecode(const ReferenceKind& kind) {
    ReportFatal(__FILE__, __LINE__, kind.decodeFunction, std::string("Failed to decode ") + kind.wireName);
}

}  // namespace zel::iface::aai::detail
