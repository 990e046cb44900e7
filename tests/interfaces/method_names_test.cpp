// The method table at run time: what a call log or a tool gets back for (interface, method id),
// checked against the documentation's table of every method and release id.
#include <gtest/gtest.h>

#include <string>

#include "aai/methods.h"
#include "method_table.h"

namespace aai_test {
namespace {

void ExpectNames(const aai::MethodInfo* found, const std::string& interface, const std::string& method, int id,
                 bool sendFlag) {
    ASSERT_NE(found, nullptr) << interface << "." << method;
    EXPECT_EQ(found->interfaceName, interface);
    EXPECT_EQ(found->wireName(), interface.substr(1));
    EXPECT_EQ(found->methodName, method);
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->sendFlag, sendFlag);
}

TEST(MethodNames, EveryMethodIsFoundByInterfaceOrWireNameAndByIdAlone) {
    for (const auto& row : Methods()) {
        SCOPED_TRACE(row.interface + "." + row.method);
        ExpectNames(aai::FindMethod(row.interface, row.id), row.interface, row.method, row.id, row.sendFlag);
        ExpectNames(aai::FindMethod(row.interface.substr(1), row.id), row.interface, row.method, row.id, row.sendFlag);
        ExpectNames(aai::FindMethod(row.id), row.interface, row.method, row.id, row.sendFlag);
    }
}

TEST(MethodNames, ReleaseIdsNameTheReleaseAndOtherIdsNothing) {
    for (const auto& iface : Interfaces()) {
        SCOPED_TRACE(iface.interface);
        ExpectNames(aai::FindMethod(iface.wireName, iface.releaseId), iface.interface, "release", iface.releaseId, true);
        // An id of another interface is no method of this one.
        for (int id : {aai::kConnectMethodId, -1, iface.releaseId - 1, iface.lastId + 1}) {
            EXPECT_EQ(aai::FindMethod(iface.interface, id), nullptr) << id;
        }
    }
    EXPECT_EQ(aai::FindMethod("INoSuchInterface", 2), nullptr);
    EXPECT_EQ(aai::FindMethod("", 2), nullptr);
    EXPECT_EQ(aai::FindMethod(aai::kConnectMethodId), nullptr);
    EXPECT_EQ(aai::FindMethod(100000), nullptr);
}

// Cheap enough for a log line: the tables are constant data, usable at compile time.
static_assert(aai::UsersAndGroupsServerMethods::kAddUser.id == 44);
static_assert(!aai::UsersAndGroupsServerMethods::kAddUser.sendFlag);

}  // namespace
}  // namespace aai_test
