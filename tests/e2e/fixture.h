// A client and a service in one process, over each transport: the service of service.h started,
// a client connected by the transport under test and registered, and the service's session object
// behind the client's session proxy.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "aai/detail/connector.h"
#include "aai/detail/service.h"
#include "ipc2/connector.h"
#include "ipc2/registry.h"
#include "service.h"
#include "transports.h"

namespace e2e {

namespace ipc2 = zel::proglibs::ipc2;

// Connects to the service by a transport. In-process, through the library's entry point; over
// the socket, with the runtime's connect to the service's socket and the library's handshake, held
// to the limits the library's own connections are.
class Client : public ipc2::Connector {
public:
    static std::shared_ptr<Client> Create() { return std::shared_ptr<Client>(new Client); }

    std::shared_ptr<aai::IAAService> Connect(Transport transport,
                                             std::shared_ptr<aai::InterfaceBrokers> brokers = aai::MakeInterfaceBrokers()) {
        if (transport == Transport::InProcess) return aai::IAAService::ConnectUsingBrokers(std::move(brokers));
        SetLimits(aai::GetConnectionLimits());
        std::vector<std::string> modules(std::begin(aai::detail::kModules), std::end(aai::detail::kModules));
        const std::string name = aai::detail::kServerName;
        return aai::detail::Handshake(ConnectImpl(name, AddressFor(transport, name), modules), brokers);
    }

private:
    Client() = default;
};

// A broker that remembers the server's end of each connection (weakly: the connection owns it),
// so that a test can count the stubs the service holds for its client.
class ServerSideBroker : public aai::InterfaceBroker {
public:
    std::shared_ptr<ipc2::IStub> makeAAServiceStub(void* object, int id, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                   std::shared_ptr<aai::InterfaceBrokers> brokers,
                                                   std::shared_ptr<aai::IAAService> implementation) override {
        connection = handler;
        ++rootStubs;
        return InterfaceBroker::makeAAServiceStub(object, id, std::move(handler), std::move(brokers),
                                                  std::move(implementation));
    }
    std::size_t Stubs() const {
        auto handler = std::dynamic_pointer_cast<ipc2::RegistryConnectionHandler>(connection.lock());
        return handler ? handler->Registry().StubCount() : 0;
    }
    std::weak_ptr<ipc2::ConnectionHandler> connection;
    int rootStubs = 0;
};

class EndToEnd : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        auto brokers = aai::MakeInterfaceBrokers();
        auto owned = std::make_unique<ServerSideBroker>();
        serverBroker = owned.get();
        brokers->aaiBroker = std::move(owned);
        service->StartUsing(brokers);
        root = client->Connect(GetParam());
        ASSERT_NE(root, nullptr);
        session = root->registerClient("client-1");
        ASSERT_NE(session, nullptr);
        served = service->LastSession();
        ASSERT_NE(served, nullptr);
    }
    void TearDown() override {
        served.reset();
        session.reset();
        root.reset();
        Service::Stop();
    }

    static std::shared_ptr<ipc2::ConnectionHandler> ConnectionOf(const std::shared_ptr<aai::IServerSession>& proxy) {
        return dynamic_cast<aai::ServerSessionProxy&>(*proxy).GetConnectionHandler();
    }

    std::shared_ptr<Client> client = Client::Create();
    std::shared_ptr<Service> service = std::make_shared<Service>();
    ServerSideBroker* serverBroker = nullptr;
    std::shared_ptr<aai::IAAService> root;
    std::shared_ptr<aai::IServerSession> session;
    std::shared_ptr<Session> served;  // the service's object behind `session`
};

}  // namespace e2e
