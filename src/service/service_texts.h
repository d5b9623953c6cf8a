/*
 * Holds the fixed answers as constants grouped by command, so a failing step picks a sentence and
 * adds no detail from the run.
 */
#pragma once
// Every sentence the service commands answer. The page shows none of them; they are the
// rejection texts of the commands and must never carry an address or a library's text.

namespace dp::service {

// Origin rule.
inline constexpr const char* kOriginUnparsable = "Enter a valid HTTPS service origin.";
// Answers text that does parse as a URL but breaks the rule, a scheme other than https included.
inline constexpr const char* kOriginNotBare =
    "Enter an HTTPS origin without credentials, a path, query, or fragment.";

// Service lookup.
inline constexpr const char* kMissingHost = "Missing tenant hostname.";
// Takes the place of the lookup's own result, good or bad, once a later lookup has begun.
inline constexpr const char* kTenantChanged = "The active tenant changed.";
inline constexpr const char* kDirectoryEndpoint =
    "The service directory address could not be formed.";
inline constexpr const char* kDirectoryClient =
    "A connection to the service directory could not be prepared.";
inline constexpr const char* kDirectoryTransport = "The service directory could not be reached.";
// Covers every status but 200, so a 404 for an unknown service ends here too.
inline constexpr const char* kDirectoryRefused = "The service directory refused the request.";
// Shared by a body over kMaxRecordBytes and a body that does not parse as JSON.
inline constexpr const char* kDirectoryFormat = "The service directory answer could not be read.";
inline constexpr const char* kDirectoryIncomplete =
    "The service directory answer arrived incomplete.";
// Also answers a record that is no object or whose `panel_origin` is no string. A string that
// breaks the origin rule gets one of that rule's sentences instead.
inline constexpr const char* kDirectoryNoPanel =
    "The service directory named no panel for this service.";
// Besides a different `custom_domain`, a missing or blank `brand_name` leads here.
inline constexpr const char* kDirectoryRecordMismatch =
    "The service directory record does not belong to this service.";

// Maker web player window.
inline constexpr const char* kNotFromPlayer = "Open the native service from the player.";
inline constexpr const char* kCouldNotFocus = "Could not focus Zelto.";
// No response was obtained: the client could not be created or the request failed.
inline constexpr const char* kGatewayUnavailable = "Gateway unavailable.";
// A response came, but its status was not 200 or its declared length was absent or too large.
inline constexpr const char* kNativeSignInUnavailable = "Native sign-in unavailable.";
inline constexpr const char* kInvalidManifest = "Invalid service manifest.";
// The manifest was valid JSON, but its two fields were missing, not strings, or different from the
// settings.
inline constexpr const char* kInvalidNativeService = "Invalid native service.";
inline constexpr const char* kCouldNotOpen = "Could not open Zelto.";

// Update check and install.
inline constexpr const char* kInvalidUpdateEndpoint = "Invalid update endpoint.";
inline constexpr const char* kUpdaterUnavailable = "Updater unavailable.";
inline constexpr const char* kCheckFailed = "Could not check for a desktop update.";
inline constexpr const char* kDownloadNotHttps = "The update download must use HTTPS.";
inline constexpr const char* kNoPendingUpdate = "Check for an update first.";
inline constexpr const char* kRecordingActive = "Stop and save your recording before updating.";
inline constexpr const char* kDownloadFailed = "Update download or signature verification failed.";
inline constexpr const char* kInstallFailed = "Could not install the verified update.";

}  // namespace dp::service
