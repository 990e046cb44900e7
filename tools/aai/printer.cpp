/*
 * Turns callbacks and results into single output lines, either as JSON objects built with JsonOf
 * from the catalog's types or as text passed through trace::Printable. Every line goes out through
 * Write, which holds one mutex, so callbacks arriving on other threads and the final result never
 * interleave. Result prints nothing for a call that returned no value and substitutes the mask for
 * a secret result.
 */
#include "printer.h"

#include <string>

#include "aai/tostring.h"
#include "json.h"
#include "trace/trace.h"

namespace aai_cli {

namespace aai = zel::iface::aai;

void Printer::Callback(const aai::Callback& callback) {
    if (json_) {
        // The JSON form takes each argument's type from the catalog entry for the method id,
        // matched by position: the n-th callback argument is converted with the n-th catalog
        // argument's type.
        const catalog::Method* method = catalog::FindMethodById(callback.methodId).method;
        nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
        for (std::size_t n = 0; n < callback.arguments.size(); ++n) {
            const aai::Callback::Argument& argument = callback.arguments[n];
            arguments[argument.name] = JsonOf(argument.value, method->arguments[n].type);
        }
        Write(Line(nlohmann::ordered_json{{"callback", callback.method}, {"arguments", arguments}}));
        return;
    }
    // The text form joins name=text pairs with ", ", e.g. onX(a=1, b=2), and then passes the whole
    // line through trace::Printable.
    std::string line = std::string(callback.method) + "(";
    const char* separator = "";
    for (const aai::Callback::Argument& argument : callback.arguments) {
        line += separator + std::string(argument.name) + "=" + argument.text;
        separator = ", ";
    }
    Write(trace::Printable(line + ")"));
}

void Printer::Result(const catalog::Method& method, const aai::Invoked& invoked, bool masked) {
    if (!invoked.returned) return;
    // The mask applies only when the catalog marks the result secret and the caller also asked for
    // masking.
    const bool hidden = method.resultSecret && masked;
    if (json_) {
        const nlohmann::ordered_json result = hidden ? nlohmann::ordered_json(aai::kSecretMask) : JsonOf(invoked.value, method.result);
        Write(Line(nlohmann::ordered_json{{"result", result}}));
    } else {
        Write(hidden ? std::string(aai::kSecretMask) : trace::Printable(invoked.text));
    }
}

void Printer::Write(const std::string& line) {
    // The lock covers both the text and the endl flush, so each line is written whole.
    const std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << std::endl;
}

}  // namespace aai_cli
