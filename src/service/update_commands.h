#pragma once
// The commands `check_desktop_update` and `install_desktop_update`. Both hold the pending-update
// lock for their whole run, so a check and an install never overlap; the install sets
// `update_in_progress` once the download is verified, so no recording can start between the
// stop of a running one and the installation. Run on pool threads: they block on the network
// and on the stop of a recording.

#include "base/json.h"
#include "base/result.h"
#include "recorder/recorder.h"
#include "service/maker_settings.h"
#include "service/service.h"
#include "service/service_platform.h"
#include "service/updater.h"

namespace dp::service {

// The announced version (a JSON string) when a newer release was found and kept, JSON null when
// there is none, or one sentence.
Result<base::Json> check_desktop_update(Service& service, const UpdaterSettings& updater,
                                        const MakerSettings& settings = maker_settings());

// JSON null once the pending update is installed and the relaunch requested, or one sentence.
Result<base::Json> install_desktop_update(Service& service, const recorder::Recorder& recorder,
                                          ServicePlatform& platform,
                                          const UpdaterSettings& updater);

}  // namespace dp::service
