// Uses the installed library: a record through its marshaller and back, and its text form; and a
// do-nothing double of an interface with one method of its own, called through the interface.
#include <iostream>

#include "aai/aai.h"
#include "aai/doubles.h"

using namespace zel::iface::aai;

struct DeletionSink : NullHotfolderNotifications {
    void hotfolderDeleted(int hotfolderId) override { deleted = hotfolderId; }
    int deleted = 0;
};

int main() {
    DomainController controller("ldap01.corp.example.org", 636);
    auto stream = std::make_shared<zel::proglibs::ipc2::ByteStream>();
    DomainControllerMarshaller::Encode(stream, controller, nullptr, nullptr);
    const DomainController decoded = DomainControllerMarshaller::Decode(stream, nullptr, nullptr);
    std::cout << decoded << std::endl;

    auto sink = std::make_shared<DeletionSink>();
    std::shared_ptr<IHotfolderNotifications> notifications = sink;
    notifications->hotfolderAdded(7, Hotfolder());
    notifications->hotfolderDeleted(7);
    return decoded == controller && ToString(decoded) == controller.toString() && sink->deleted == 7 ? 0 : 1;
}
