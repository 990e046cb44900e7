// Calls of the service's methods by id, with the arguments in their text forms: what a tool needs,
// beside the catalog (aai/catalog.h), to call the service from the shell. A method can be called so
// when every argument has a text form to read: an int in decimal, a bool as true or false, a string
// as it is, a value of an enumeration of the description by its text ("GROUPNAME_OPERATORS").
// Methods that take a record, a list, a sibling library's type or an object (a reply handler, a
// sink) are not.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel::iface::aai {

struct Invoked {
    // The result's text form, every secret field masked when asked; "" when the method returns
    // nothing. A result that the description marks secret as a whole is the caller's to hide.
    std::string text;
    // A result that is an object of an interface: the object, to be called in turn; null otherwise,
    // and when the service gave no object.
    std::shared_ptr<void> object;
    bool returned = false;  // whether the method returns a value
};

// A method that cannot be called by id with text arguments, or arguments that do not fit it: what()
// says which argument and why, in words for the person who typed them.
class InvokeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws InvokeError unless the method with id `methodId` can be called by id with `arguments`:
// what Invoke checks before it calls, for a caller that would rather know before it connects.
void CheckInvocable(int methodId, const std::vector<std::string>& arguments);

// Calls the method with id `methodId` on `object`, an object of that method's interface: the root
// object that Connect gives, or the Invoked::object of an earlier call whose result has that
// interface's type. The arguments are checked against the catalog before anything is sent (their
// number, and each one's text); InvokeError when they do not fit or the method cannot be called
// so. What the call itself throws passes through (aai/interfaces.h).
Invoked Invoke(int methodId, const std::shared_ptr<void>& object, const std::vector<std::string>& arguments,
               bool masked);

namespace detail {
// The generated calls (src/aaiinvoke.cpp): false for an id it has no call for.
bool Dispatch(int methodId, const std::shared_ptr<void>& object, const std::vector<std::string>& arguments,
              bool masked, Invoked& invoked);
}  // namespace detail

}  // namespace zel::iface::aai
