// The client's UserDirectory (user_directory.h) tested against a mocked users-and-groups server,
// with no service and no connection: the mock answers as the test tells it to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aai/testing/mocks.h"
#include "user_directory.h"

namespace {

namespace aai = zel::iface::aai;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::NotNull;
using ::testing::Property;
using ::testing::SaveArg;
using ::testing::StrictMock;

aai::LocalUser User(const std::string& fullName) {
    aai::LocalUser user;
    user.setFullName(fullName);
    return user;
}

TEST(UserDirectory, AddUserGivesTheAnswerTheServiceGaveDuringTheCall) {
    const std::optional<aai::EditUserResult> answers[] = {aai::EDITUSERRESULT_SUCCESS,
                                                          aai::EDITUSERRESULT_USER_ALREADY_EXISTS, std::nullopt};
    for (const auto& answer : answers) {
        SCOPED_TRACE(::testing::PrintToString(answer));
        // Nice: the registration the directory makes is of no interest here.
        auto users = std::make_shared<NiceMock<aai::MockUsersAndGroupsServer>>();
        EXPECT_CALL(*users, addUser(Property(&aai::LocalUser::getFullName, "Ann Berg"), NotNull()))
            .WillOnce([&answer](const aai::LocalUser&, std::shared_ptr<aai::IEditUserReplyHandler> reply) {
                if (answer) reply->onEditUserResult(*answer);
            });

        client::UserDirectory directory(users);
        EXPECT_EQ(directory.AddUser(User("Ann Berg")), answer);
    }
}

TEST(UserDirectory, RegistersOneSinkThatKeepsChangedUsersAndUnregistersTheSameOnClose) {
    // Strict: a call the test does not expect, an addUser say, fails it.
    auto users = std::make_shared<StrictMock<aai::MockUsersAndGroupsServer>>();
    std::shared_ptr<aai::IUsersAndGroupsNotifications> registered, unregistered;
    EXPECT_CALL(*users, registerNotifications(NotNull())).WillOnce(SaveArg<0>(&registered));

    client::UserDirectory directory(users);
    ASSERT_TRUE(registered);
    // The service notifies the sink; what the directory does not care about passes through the base.
    registered->userChanged(User("Ann Berg"));
    registered->flag1Changed(true);
    registered->userChanged(User("Tom Lind"));
    EXPECT_EQ(directory.ChangedUsers(), (std::vector<std::string>{"Ann Berg", "Tom Lind"}));

    EXPECT_CALL(*users, unregisterNotifications(_)).WillOnce(SaveArg<0>(&unregistered));
    directory.Close();
    EXPECT_EQ(unregistered, registered);
}

}  // namespace
