#include "shell/invoke.h"

#include <atomic>

#include "shell/texts.h"

namespace dp::shell {

struct Responder::State {
    Deliver deliver;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string payload) {
        if (answered.exchange(true)) return;
        if (deliver) deliver(ok, std::move(payload));
        deliver = nullptr;
    }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

Responder::~Responder() {
    if (state_) state_->answer(false, std::string(texts::kNoAnswer));
}

void Responder::resolve(const base::Json& value) {
    if (state_) state_->answer(true, base::to_compact(value));
}

void Responder::reject(std::string text) {
    if (state_) state_->answer(false, std::move(text));
}

}  // namespace dp::shell
