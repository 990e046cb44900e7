#include "calllog.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "ipc2/calltext.h"
#include "ipc2/requestheader.h"
#include "sync.h"
#include "trace/trace.h"

namespace zel::proglibs::ipc2 {

namespace {

// A line shows at most this much of a payload, or this many characters of a call's text, so that
// one large message cannot flood the log.
constexpr std::size_t kMaxLoggedPayload = 256;
constexpr std::size_t kMaxLoggedText = 2048;

std::string HexOf(const unsigned char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const std::size_t shown = std::min(size, kMaxLoggedPayload);
    std::string out;
    out.reserve(2 * shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    if (shown < size) out += " (" + std::to_string(size - shown) + " more bytes)";
    return out;
}

// The modules' call texts. Read only while the call log is on, so a plain lock does.
class CallTexts {
public:
    void Set(const std::string& module, std::shared_ptr<const CallText> text) {
        MutexLock lock(mutex_);
        if (text) {
            texts_[module] = std::move(text);
        } else {
            texts_.erase(module);
        }
    }
    std::shared_ptr<const CallText> Find(const std::string& module) const {
        MutexLock lock(mutex_);
        const auto it = texts_.find(module);
        return it == texts_.end() ? nullptr : it->second;
    }

private:
    mutable Mutex mutex_;
    std::map<std::string, std::shared_ptr<const CallText>> texts_ ZEL_GUARDED_BY(mutex_);
};

CallTexts& Texts() {
    static CallTexts* texts = new CallTexts;  // never destroyed: calls may be logged during exit
    return *texts;
}

// What follows the header's numbers: the module's own description of the call when it has one,
// else the payload in hex when the Send flag allows it.
std::string CallOf(const ConnectionHandler& handler, const PeekedHeader& call, const ByteStream& message,
                   bool sendFlag) {
    const std::size_t size = message.Size();
    const unsigned char* args = message.Data() + std::min<std::size_t>(size, RequestHeader::kSize);
    const std::size_t argsSize = size - std::min<std::size_t>(size, RequestHeader::kSize);
    if (call.complete) {
        if (auto text = Texts().Find(handler.ModuleName(call.module))) {
            std::string line;
            text->Describe(static_cast<std::int32_t>(call.methodId), args, argsSize, sendFlag, line);
            if (line.size() > kMaxLoggedText) {
                const std::size_t more = line.size() - kMaxLoggedText;
                line.resize(kMaxLoggedText);
                line += " (" + std::to_string(more) + " more characters)";
            }
            return line;
        }
    }
    return sendFlag ? "payload " + HexOf(args, argsSize) : std::string("payload withheld");
}

}  // namespace

void SetCallText(const std::string& module, std::shared_ptr<const CallText> text) {
    Texts().Set(module, std::move(text));
}

namespace detail {

std::shared_ptr<const CallText> FindCallText(const std::string& module) { return Texts().Find(module); }

void WriteCallLog(const ConnectionHandler& handler, CallDirection direction, const ByteStream& message,
                  bool sendFlag) {
    if (!trace_enabled(3)) return;
    const PeekedHeader call = PeekedHeader::Of(message);
    const std::string text = CallOf(handler, call, message, sendFlag);
    dus_trc_log(__FILE__, __LINE__, __func__, "ipc2",
                dus_trc_msg("call %s %s object %ld module %d method %ld size %zu %s",
                            direction == CallDirection::Outgoing ? "out" : "in",
                            handler.IsServer() ? "server" : "client", call.objectId, call.module, call.methodId,
                            message.Size(), text.c_str()));
}

}  // namespace detail
}  // namespace zel::proglibs::ipc2
