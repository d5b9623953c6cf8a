/*
 * Finding a newer release and installing it are two separate calls joined by one slot in the
 * service. The check fills that slot; the install downloads, verifies and applies what it finds
 * there. A check that fails or finds nothing leaves the slot empty, while a failed install leaves
 * it filled, so the install can be tried again without a new check.
 */
#include "service/update_commands.h"

#include "service/origin_rule.h"
#include "service/service_texts.h"

namespace dp::service {

Result<base::Json> check_desktop_update(Service& service, const UpdaterSettings& updater_settings,
                                        const MakerSettings& settings) {
    auto pending = service.lock_pending_update();
    // Cleared before the first step that can fail, so a release kept by an earlier check cannot be
    // installed after this one.
    pending.slot.reset();

    auto origin = validate_service_origin(settings.app_origin);
    if (!origin) return origin.failure();
    auto endpoint = base::Url::parse(kUpdatePath, *origin);
    if (!endpoint) return fail(kInvalidUpdateEndpoint);
    auto built = Updater::build(updater_settings, std::move(*endpoint));
    if (auto* error = std::get_if<Updater::BuildError>(&built)) {
        return fail(*error == Updater::BuildError::endpoint ? kInvalidUpdateEndpoint
                                                            : kUpdaterUnavailable);
    }
    auto checked = std::get<Updater>(built).check();
    if (std::holds_alternative<Updater::CheckFailed>(checked)) return fail(kCheckFailed);
    if (std::holds_alternative<Updater::NoUpdate>(checked)) return base::Json(nullptr);

    auto& update = std::get<PendingUpdate>(checked);
    // The check answers the download address in its parsed, normalised form.
    if (!update.url.starts_with("https://")) return fail(kDownloadNotHttps);
    // Copied out first, because the move on the next line takes the strings of `update`.
    base::Json version = update.version;
    pending.slot = std::move(update);
    return version;
}

Result<base::Json> install_desktop_update(Service& service, const recorder::Recorder& recorder,
                                          ServicePlatform& platform,
                                          const UpdaterSettings& updater_settings) {
    auto pending = service.lock_pending_update();
    if (!pending.slot) return fail(kNoPendingUpdate);
    // The recorder lock lasts only for this test, so a recording can still start during the
    // download; `stop_and_wait` below deals with that one.
    if (recorder::lock_recorder_state(recorder)->active) return fail(kRecordingActive);

    // No endpoint is needed, since the download address comes from the pending update.
    auto built = Updater::build(updater_settings, std::nullopt);
    if (!std::holds_alternative<Updater>(built)) return fail(kDownloadFailed);
    const Updater& updater = std::get<Updater>(built);
    auto bytes = updater.download(*pending.slot);
    if (!bytes) return fail(kDownloadFailed);

    {
        // The block drops the state lock before the recording is stopped; `install_ended` takes
        // the same lock again.
        auto state = service.lock_state();
        if (!state) return state.failure();
        (*state)->update_in_progress = true;
    }
    // Any way out but a finished install lets recordings start again.
    auto install_ended = [&]() -> Status {
        auto state = service.lock_state();
        if (!state) return state.failure();
        (*state)->update_in_progress = false;
        return success();
    };
    bool installed = false;
    try {
        // A recording that started while the download ran is saved before the program changes.
        recorder::stop_and_wait(recorder);
        installed =
            platform.install_then_restart([&] { return updater.install(*pending.slot, *bytes); });
    } catch (...) {
        (void)install_ended();
        throw;
    }
    if (!installed) {
        if (auto ended = install_ended(); !ended) return ended.failure();
        return fail(kInstallFailed);
    }
    // `update_in_progress` stays true after a success, as the program is about to restart.
    pending.slot.reset();
    return base::Json(nullptr);
}

}  // namespace dp::service
