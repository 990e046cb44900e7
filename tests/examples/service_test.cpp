// What the example service says of its clients: a client names itself, and nothing it puts in its
// name reaches the service's terminal as a control character.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "children.h"
#include "service.h"

namespace {

TEST(ExampleService, AClientsNameIsPrintedWithoutItsControlCharacters) {
    children::TempDir dir;
    auto service = std::make_shared<example::Service>(example::ServiceOptions{dir.Path() + "/state", {}, {}});
    std::ostringstream out;
    std::streambuf* const stdoutBuffer = std::cout.rdbuf(out.rdbuf());
    service->registerClient("evil\nservice: client 'admin' registered\x1b[2J\r");
    std::cout.rdbuf(stdoutBuffer);
    EXPECT_EQ(out.str(), "service: client 'evil\\nservice: client 'admin' registered\\x1b[2J\\r' registered\n");
}

}  // namespace
