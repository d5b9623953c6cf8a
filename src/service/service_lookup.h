#pragma once
// The command `desktop_service`: looks a service up in the maker's service directory and
// remembers the origin of its panel, the only origin recordings may then come from.
// Runs on a pool thread (it blocks for up to the lookup's time limit); any number of lookups
// may overlap, and only the one begun last changes the connected panel at its end.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "service/maker_settings.h"
#include "service/service.h"

namespace dp::service {

inline constexpr std::chrono::seconds kLookupTimeLimit{4};
inline constexpr std::size_t kMaxRecordBytes = 65536;
inline constexpr std::string_view kDirectoryPath = "/api/desktop/services/";

// The directory's record of one service, passed on to the page as it came. The core reads
// `custom_domain`, `brand_name` and `panel_origin`.
using ServiceRecord = base::Json;

// Whether `custom_domain` is exactly `host` and `brand_name` has something besides white space.
bool service_record_matches(const ServiceRecord& record, std::string_view host);

// The record as the directory sent it, or one sentence.
Result<ServiceRecord> desktop_service(Service& service, const std::string& origin,
                                      const MakerSettings& settings = maker_settings());

}  // namespace dp::service
