/*
 * Gives callers the service state and the pending update, each through a guard that holds its
 * mutex.
 */
#include "service/service.h"

namespace dp::service {

Result<Service::StateGuard> Service::lock_state() {
    auto guard = state_.lock();
    if (guard.was_failed()) return fail(kServiceStateFailed);
    return guard;
}

Service::PendingGuard Service::lock_pending_update() {
    return PendingGuard{std::unique_lock(pending_mutex_), pending_update_};
}

}  // namespace dp::service
