// Calls of the service's methods by id, with arguments that a tool builds without the generated
// types: what a tool needs, beside the catalog (aai/catalog.h), to call the service from the shell.
// An argument is a Value read against the catalog's type of it: an int in decimal, a bool as true or
// false, a string as it is, a value of an enumeration by its text ("GROUPNAME_OPERATORS"), a record
// as its fields in the description's order, a list as its elements; a reply handler or a sink as an
// object, of the tool's own making (MakeReporting). A sibling library's type is given as the
// description's external line says (the catalog's External): an enumeration by its text, a value by
// its fields (its constructor's arguments) or its elements; one it gives no form cannot be given.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel::iface::aai {

// A value of the description, spelled out so that its catalog type says how to read it.
struct Value {
    // An int, a bool, a string or an enumeration's value in its text form; a sibling library's value
    // in its text form; kSecretMask for a withheld secret. A record's or a list's text form when the
    // value is a result or a callback's argument.
    std::string text;
    // A record's fields, one for each in the description's order; a list's elements.
    std::vector<Value> items;
    // An optional field that is not set.
    bool absent = false;
    // A secret that was withheld: text is kSecretMask whatever the type.
    bool masked = false;
    // An argument or a result that is an object of an interface; null for none.
    std::shared_ptr<void> object;

    static Value Text(std::string text) {
        Value value;
        value.text = std::move(text);
        return value;
    }
};

struct Invoked {
    // The result's text form, every secret field masked when asked; "" when the method returns
    // nothing. A result that the description marks secret as a whole is the caller's to hide.
    std::string text;
    // A result that is an object of an interface: the object, to be called in turn; null otherwise,
    // and when the service gave no object.
    std::shared_ptr<void> object;
    bool returned = false;  // whether the method returns a value
    // The result spelled out, its secrets masked as in text.
    Value value;
};

// A method that cannot be called by id with these arguments, or arguments that do not fit it:
// what() says which argument (and field, and element) and why, in words for the person who typed
// them.
class InvokeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws InvokeError unless the method with id `methodId` can be called by id with `arguments`:
// what Invoke checks before it calls, for a caller that would rather know before it connects. An
// argument of an interface is not checked (a null object is a null reference).
void CheckInvocable(int methodId, const std::vector<Value>& arguments);

// Calls the method with id `methodId` on `object`, an object of that method's interface: the root
// object that Connect gives, or the Invoked::object of an earlier call whose result has that
// interface's type. The arguments are checked against the catalog before anything is sent;
// InvokeError when they do not fit or the method cannot be called so. What the call itself throws
// passes through (aai/interfaces.h).
Invoked Invoke(int methodId, const std::shared_ptr<void>& object, const std::vector<Value>& arguments, bool masked);

// One call that the service made on an object of MakeReporting: the method, by the catalog's id and
// name, and each argument by name, as text and spelled out.
struct Callback {
    struct Argument {
        const char* name;
        std::string text;  // the text form; kSecretMask for a secret argument, when masked
        Value value;
    };
    int methodId;
    const char* method;
    std::vector<Argument> arguments;
};

// Told of each callback, on the thread the callback comes on: a reply handler's on the caller's
// thread during the call, a sink's on the connection's threads.
using CallbackReport = std::function<void(const Callback&)>;

// An object of the client's interface `interfaceName` (a reply handler or a sink of notifications,
// by name or wire name) that hands every call it gets to `report`, its secrets masked when asked,
// and returns a default value where the method has a result; null when no such interface is the
// client's to implement. Pass it as an argument's Value::object.
std::shared_ptr<void> MakeReporting(const std::string& interfaceName, CallbackReport report, bool masked);

namespace detail {
// The generated calls (src/aaiinvoke.cpp): false for an id it has no call for.
bool Dispatch(int methodId, const std::shared_ptr<void>& object, const std::vector<Value>& arguments, bool masked,
              Invoked& invoked);
// The generated reporting objects (src/aaireporting.cpp), by the interface's name.
std::shared_ptr<void> MakeReporting(const std::string& name, CallbackReport report, bool masked);
}  // namespace detail

}  // namespace zel::iface::aai
