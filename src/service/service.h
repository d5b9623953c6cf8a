#pragma once
// The connected service and the pending update, shared by the service lookup, the update
// commands and the start of a recording.
// Lock rules: `state_` is held only for short synchronous work, and before the recorder's mutex
// when both are needed; `pending_update_` may be held across network waits and is never taken
// while `state_` is held. Header-only: the recording engine reads it too.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/failable_mutex.h"
#include "base/result.h"

namespace dp::service {

// The one sentence every user of a failed service mutex answers.
inline constexpr const char* kServiceStateFailed =
    "The service state is unavailable. Restart Desktop Player to continue.";

struct ServiceState {
    std::string tenant_origin;
    // ASCII serialization of the accepted panel origin ("https://host[:port]"); hosts and ports
    // are canonical there, so text equality is origin equality.
    std::optional<std::string> connected_panel_origin;
    std::uint64_t lookup_generation = 0;
    bool update_in_progress = false;
};

struct PendingUpdate {
    std::string version;
    std::string url;
    std::string signature;
};

class Service {
public:
    using StateGuard = base::FailableMutex<ServiceState>::Guard;

    // The guard, or the fixed sentence when an earlier holder ended abnormally.
    Result<StateGuard> lock_state() {
        auto guard = state_.lock();
        if (guard.was_failed()) return fail(kServiceStateFailed);
        return guard;
    }

    // Held by an update check or install for its whole run.
    struct PendingGuard {
        std::unique_lock<std::mutex> lock;
        std::optional<PendingUpdate>& slot;
    };
    PendingGuard lock_pending_update() {
        return PendingGuard{std::unique_lock(pending_mutex_), pending_update_};
    }

private:
    base::FailableMutex<ServiceState> state_;
    std::mutex pending_mutex_;
    std::optional<PendingUpdate> pending_update_;  // guarded by pending_mutex_
};

}  // namespace dp::service
