#include "call.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "aai/invoke.h"
#include "ipc2/deadline.h"
#include "json.h"
#include "names.h"
#include "printer.h"
#include "reach.h"
#include "recordtext.h"

namespace aai_cli {
namespace {

namespace aai = zel::iface::aai;

// Whether the argument is given as a JSON object (a record, a sibling library's value of fields),
// a JSON array (a list, a sibling library's std::vector), or neither (its text).
const char* JsonForm(const catalog::TypeName& type) {
    if (type.kind == catalog::TypeKind::kRecord) return "object";
    if (type.kind == catalog::TypeKind::kList) return "array";
    if (type.kind != catalog::TypeKind::kExternal) return nullptr;
    const catalog::External& external = *catalog::FindExternal(type.name);
    if (!external.fields.empty()) return "object";
    if (external.element.kind != catalog::TypeKind::kVoid) return "array";
    return nullptr;
}

// A record is given in its text form (recordtext.h) when it begins with the record's name, as the
// text form does and no JSON can; else as JSON.
bool IsRecordText(const std::string& text, const catalog::TypeName& type) {
    if (type.kind != catalog::TypeKind::kRecord) return false;
    const std::string name = type.name;
    return text == name || text.rfind(name + ";", 0) == 0;
}

// The arguments the command line gives: every one but the objects, which the tool makes.
std::size_t Given(const catalog::Method& method) {
    std::size_t given = 0;
    for (const catalog::Argument& argument : method.arguments) given += argument.type.kind != catalog::TypeKind::kInterface;
    return given;
}

// The method's arguments from the command line's texts, a reporting object for each reply handler.
std::vector<aai::Value> ArgumentsOf(const catalog::Method& method, const std::string& name,
                                    const std::vector<std::string>& texts, const aai::CallbackReport& report,
                                    bool masked) {
    if (texts.size() != Given(method)) {
        throw aai::InvokeError(name + " takes " + std::to_string(Given(method)) + " argument" +
                               (Given(method) == 1 ? "" : "s") + ", " + std::to_string(texts.size()) + " given");
    }
    std::vector<aai::Value> arguments;
    std::size_t next = 0;
    for (const catalog::Argument& argument : method.arguments) {
        const std::string where = "argument '" + std::string(argument.name) + "' of " + name;
        if (argument.type.kind == catalog::TypeKind::kInterface) {
            aai::Value handler;
            handler.object = aai::MakeReporting(argument.type.name, report, masked);
            if (!handler.object) throw aai::InvokeError(where + ": a " + argument.type.name + " cannot be given");
            arguments.push_back(handler);
            continue;
        }
        const std::string& text = texts[next++];
        const char* form = JsonForm(argument.type);
        if (!form) {
            arguments.push_back(aai::Value::Text(text));
            continue;
        }
        if (IsRecordText(text, argument.type)) {
            arguments.push_back(ValueOfRecordText(text, *catalog::FindRecord(argument.type.name), where));
            continue;
        }
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded()) {
            const std::string name = argument.type.name;
            const bool record = argument.type.kind == catalog::TypeKind::kRecord;
            const std::string textForm = record ? " or its text form, '" + name + "; label=value; ...'" : "";
            throw aai::InvokeError(where + ": '" + text + "' is no JSON (" + name + " is given as a JSON " + form +
                                   textForm + "; 'aai describe " + name + "' shows it)");
        }
        arguments.push_back(ValueOfJson(json, argument.type, where));
    }
    aai::CheckInvocable(method.id, arguments);
    return arguments;
}

}  // namespace

int Call(const CallRequest& request, std::ostream& out, std::ostream& err) {
    const Named named = Resolve(request.target);
    if (!named.method) {
        throw aai::InvokeError("call names a method: Interface.method, not '" + request.target + "'");
    }
    const std::string name = NameOf(*named.interface, *named.method);
    const bool masked = !request.showSecrets;
    auto printer = std::make_shared<Printer>(out, request.json);
    // The reporting objects may outlive the call in the runtime's hands; they keep the printer.
    const aai::CallbackReport report = [printer](const aai::Callback& callback) { printer->Callback(callback); };
    const std::vector<aai::Value> arguments = ArgumentsOf(*named.method, name, request.arguments, report, masked);

    const zel::proglibs::ipc2::CallDeadline deadline{std::chrono::milliseconds(request.timeoutMs)};
    try {
        const Reached reached = Reach(*named.interface, request.clientName);
        const aai::Invoked invoked = aai::Invoke(named.method->id, reached.object, arguments, masked);
        printer->Result(*named.method, invoked, masked);
        return 0;
    } catch (...) {
        return Failed(err, name);
    }
}

}  // namespace aai_cli
