/*
 * Carries the answer to a page's call back through one shared state, and turns posted JSON into a
 * command with its arguments. Resolving, rejecting and destroying a Responder all end in
 * State::answer, where the first to arrive is delivered and the rest do nothing.
 */
#include "shell/invoke.h"

#include <atomic>

#include "shell/texts.h"

namespace dp::shell {

struct Responder::State {
    Deliver deliver;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string payload) {
        // exchange sets the flag and returns its old value in one step, so of two threads
        // answering at once a single one gets past here and touches `deliver`.
        if (answered.exchange(true)) return;
        if (deliver) deliver(ok, std::move(payload));
        // Frees whatever the callback captured now, not when the responder dies.
        deliver = nullptr;
    }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

Responder::~Responder() {
    // A default-constructed or moved-from responder has no state and so nothing to reject.
    if (state_) state_->answer(false, std::string(texts::kNoAnswer));
}

void Responder::resolve(const base::Json& value) {
    if (state_) state_->answer(true, base::to_compact(value));
}

void Responder::resolve_text(std::string json) {
    if (state_) state_->answer(true, std::move(json));
}

void Responder::reject(std::string text) {
    if (state_) state_->answer(false, std::move(text));
}

std::optional<CallMessage> read_call_message(std::string_view json) {
    base::Json call = base::Json::parse(json, nullptr, false);
    if (!call.is_object()) return std::nullopt;
    auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) return std::nullopt;
    CallMessage message;
    message.command = cmd->get<std::string>();
    if (auto args = call.find("args"); args != call.end()) {
        if (!args->is_object()) return std::nullopt;
        message.args = std::move(*args);
    }
    return message;
}

}  // namespace dp::shell
