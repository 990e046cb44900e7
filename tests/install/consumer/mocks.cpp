// Uses the installed testing header: a mock of an interface, answering through the interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "aai/testing/mocks.h"

namespace aai = zel::iface::aai;

TEST(InstalledMocks, AMockAnswersThroughItsInterface) {
    auto mock = std::make_shared<aai::MockUsersAndGroupsServer>();
    EXPECT_CALL(*mock, createNonce(::testing::_)).WillOnce(::testing::Return("nonce-1"));
    std::shared_ptr<aai::IUsersAndGroupsServer> users = mock;
    EXPECT_EQ(users->createNonce(zel::iface::userlogin::UserLoginId("operator", 1)), "nonce-1");
}
