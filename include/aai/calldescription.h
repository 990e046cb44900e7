// The text of this library's requests and replies read from their bytes, without a connection: what
// the call log shows, for tools that read frames from elsewhere (a capture, ipc2/capture.h).
//
// A request's bytes are its arguments, after the request header; a reply's are its result.
// Interface references are shown as the id of the object they name. Neither function throws: bytes
// that cannot be read are described as such ("unreadable: ...") and never shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::iface::aai {

// "IUsersAndGroupsServer.addUser" for the method `methodId` names (its release request's too:
// "IUsersAndGroupsServer.release"), "connect" for the connect request, "" for an id that names none.
std::string MethodName(std::int32_t methodId);

// "IUsersAndGroupsServer.addUser(user=LocalUser; ...)": the method `methodId` names and its
// arguments in their text forms, every secret as kSecretMask when `masked`. "connect" for the
// connect request, "an unknown method" for an id that names none.
std::string DescribeRequest(std::int32_t methodId, const unsigned char* args, std::size_t size, bool masked = true);

// The result of the reply to a request of `methodId` in its text form, secrets masked as above:
// "" for a method without one; "root=object 1, version=10.0.0" for the connect request's.
std::string DescribeReply(std::int32_t methodId, const unsigned char* reply, std::size_t size, bool masked = true);

}  // namespace zel::iface::aai
