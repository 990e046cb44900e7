// aai: the interface this library binds, from the shell. 'list' and 'describe' read the catalog
// built into the library, so no description file is needed where the tool runs; 'call' calls a
// running service (found as every client finds it: ZEL_IPC_DIR, else the default directory).
// 'decode' prints a capture of the socket frames (ZEL_IPC_CAPTURE) with the binding's texts.
// 'objects' asks the running service what it holds for its peers, connection by connection.
//
// Exit status: 0 done; 1 the call failed (the error on stderr); 2 the command line is wrong, names
// nothing the catalog has, or gives arguments that do not fit the method.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "aai/invoke.h"
#include "call.h"
#include "decode.h"
#include "describe.h"
#include "names.h"
#include "objects.h"
#include "watch.h"

namespace {

constexpr int kUsageError = 2;

int List(const std::string& name) {
    if (name.empty()) {
        aai_cli::WriteOverview(std::cout);
        return 0;
    }
    // A record, an enumeration or a method named here is shown as describe shows it.
    aai_cli::WriteDescription(std::cout, aai_cli::Resolve(name));
    return 0;
}

int Describe(const std::string& name) {
    aai_cli::WriteDescription(std::cout, aai_cli::Resolve(name));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows the interfaces, methods, records and enumerations of the aai service, and calls it."};
    app.require_subcommand(1);

    std::string listed;
    CLI::App* list = app.add_subcommand("list", "Every interface, record, enumeration and list; or one interface's "
                                                "methods with their ids, signatures and Send flags");
    list->add_option("interface", listed, "An interface, by its name (IUsersAndGroupsServer) or its wire name");

    std::string described;
    CLI::App* describe = app.add_subcommand(
        "describe", "One method (Interface.method), interface, record, enumeration or list in full");
    describe->add_option("name", described, "What to describe")->required();

    aai_cli::CallRequest request;
    CLI::App* call = app.add_subcommand(
        "call", "Calls Interface.method on the running service and prints each call of its reply handler as it "
                "comes, then its result. Arguments are given in their text forms: an int, true or false, a "
                "string, an enumeration's text (GROUPNAME_OPERATORS); a record as a JSON object of its fields "
                "({\"fullName\": \"Ann\", ...}) or in the text form a result prints (\"Group; name=...; "
                "privileges=[1]\"), a list as a JSON array; a sibling library's value likewise (UserLoginId "
                "{\"loginName\": \"ann\", \"sessionId\": 7}). The reply handler is the tool's own");
    call->add_option("method", request.target, "Interface.method")->required();
    // The arguments are what is left over, taken as they are: as values of an option, CLI11 would split
    // a JSON array ("[1, 2]") into values of its own.
    call->allow_extras();
    call->footer("ARGUMENTS: the method's arguments in order, but the reply handler ('aai describe Interface.method')");
    call->add_option("--timeout", request.timeoutMs,
                     "Milliseconds the calls may take in all, the getters on the way included (the "
                     "connect's handshake has its own bound of 5 s)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    call->add_flag("--show-secrets", request.showSecrets,
                   "Show the secrets of the result and the callbacks (passwords, keys, tokens) instead of ***");
    call->add_flag("--json", request.json,
                   "Print each callback and the result as a line of JSON: {\"callback\": name, \"arguments\": "
                   "{...}}, {\"result\": value}");
    call->add_option("--client-name", request.clientName, "The name the service is told this client has")
        ->capture_default_str();

    aai_cli::WatchRequest watched;
    CLI::App* watch = app.add_subcommand(
        "watch", "Registers a sink of notifications with the running service and prints each notification as "
                 "it comes until interrupted (SIGINT, SIGTERM), then unregisters it");
    watch->add_option("interface", watched.target,
                      "The sink's interface (IUsersAndGroupsNotifications) or the one that registers it "
                      "(IUsersAndGroupsServer)")
        ->required();
    watch->add_option("--timeout", watched.timeoutMs,
                      "Milliseconds the calls that register and unregister the sink may take")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    watch->add_flag("--show-secrets", watched.showSecrets, "Show the secrets of the notifications instead of ***");
    watch->add_flag("--json", watched.json, "Print each notification as a line of JSON");
    watch->add_option("--client-name", watched.clientName, "The name the service is told this client has")
        ->capture_default_str();

    aai_cli::DecodeRequest decoded;
    CLI::App* decode = app.add_subcommand(
        "decode", "Prints a capture of the socket frames (ZEL_IPC_CAPTURE=FILE) one frame a line: time, connection, "
                  "direction, kind, call id, chain, depth, and a request's Interface.method(arguments), a reply's "
                  "result, an error's text, a hello's modules");
    decode->add_option("file", decoded.file, "The pcapng file the capture wrote")->required();
    decode->add_flag("--show-secrets", decoded.showSecrets,
                     "Show the secrets a capture kept (one made with secrets unmasked) instead of ***");
    decode->add_flag("--json", decoded.json, "Print each frame as a line of JSON");

    aai_cli::ObjectsRequest objected;
    CLI::App* objects = app.add_subcommand(
        "objects", "What the running service holds for its peers, one block per connection: transport, its side, "
                   "the peer's pid, uid and gid, since when, calls in flight each way, bytes sent and received, and "
                   "the objects alive on it by type (stubs: the service's objects the peer holds; proxies: the "
                   "peer's objects the service holds). Only the service's own user or root is answered");
    objects->add_option("--socket", objected.socket,
                        "The service's socket file (default: where a client finds it: ZEL_IPC_DIR, else the "
                        "default directory)");
    objects->add_flag("--json", objected.json, "Print the table as a JSON array, one object per connection");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : kUsageError;
    }
    try {
        if (app.got_subcommand(list)) return List(listed);
        if (app.got_subcommand(describe)) return Describe(described);
        if (app.got_subcommand(call)) {
            request.arguments = call->remaining();
            return aai_cli::Call(request, std::cout, std::cerr);
        }
        if (app.got_subcommand(watch)) return aai_cli::Watch(watched, std::cout, std::cerr);
        if (app.got_subcommand(decode)) return aai_cli::Decode(decoded, std::cout, std::cerr);
        if (app.got_subcommand(objects)) return aai_cli::Objects(objected, std::cout, std::cerr);
    } catch (const zel::iface::aai::InvokeError& e) {
        std::cerr << "aai: " << e.what() << "\n";
        return kUsageError;
    } catch (const aai_cli::UnknownName& e) {
        std::cerr << "aai: " << e.what() << "\n";
        return kUsageError;
    }
    return kUsageError;
}
