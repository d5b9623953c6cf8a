#pragma once
// One call of the page through the command bridge, and the means to answer it once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shell/app_handle.h"

namespace dp::shell {

// Answers a call exactly once, from any thread; later answers are ignored. A responder
// dropped without an answer rejects the call, so no page promise is left pending.
// Thread-safe.
class Responder {
public:
    // Receives either the compact JSON of the answer (ok) or the rejection text.
    using Deliver = std::function<void(bool ok, std::string payload)>;

    Responder() = default;
    explicit Responder(Deliver deliver);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const base::Json& value);
    // Resolves with an answer already written as compact JSON.
    void resolve_text(std::string json);
    void reject(std::string text);

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invoke {
    std::string command;
    base::Json args = base::Json::object();  // always an object
    std::string window_label;
    std::string webview_label;
    AppHandle app;
    Responder responder;
};

// What a page posted to the command bridge: its command name and its arguments.
struct CallMessage {
    std::string command;
    base::Json args = base::Json::object();
};
// Reads the JSON text of a posted message: an object with a string "cmd" and, when present,
// an object "args" (absent means no arguments). None for anything else, which the bridge
// rejects as malformed.
std::optional<CallMessage> read_call_message(std::string_view json);

// The program's command handler: takes the call (moving it away) and answers true, or leaves
// it and answers false, after which the shell rejects it as unknown. Runs on the main thread.
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace dp::shell
