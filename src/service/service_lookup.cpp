/*
 * Looks a service up in the directory, holding the state lock only before and after the network
 * wait. desktop_service first draws a new generation number and forgets the connected panel if the
 * origin changed. It then runs fetch_record unlocked, locks again, and stores the panel only if no
 * later lookup has raised the number. fetch_record does not touch the shared state; it returns a
 * Found or a failure.
 */
#include "service/service_lookup.h"

#include <optional>
#include <variant>

#include "base/http_client.h"
#include "base/unicode.h"
#include "base/url.h"
#include "service/bounded_body.h"
#include "service/json_document.h"
#include "service/origin_rule.h"
#include "service/service_texts.h"

namespace dp::service {

namespace {

// What a finished lookup found: the record and its panel's serialized origin.
struct Found {
    ServiceRecord record;
    std::string panel_origin;
};

Result<Found> fetch_record(const std::string& origin, const MakerSettings& settings) {
    auto service_url = validate_service_origin(origin);
    if (!service_url) return service_url.failure();
    // The directory is asked by hostname alone, so an origin with a port, such as host:8443, looks
    // up "host".
    const std::string host(service_url->hostname());
    if (host.empty()) return fail(kMissingHost);

    // The base must pass the origin rule as well; the absolute path resolved against it then stays
    // on that https origin.
    auto maker = validate_service_origin(settings.app_origin);
    if (!maker) return maker.failure();
    auto address = base::Url::parse(std::string(kDirectoryPath) + host, *maker);
    if (!address) return fail(kDirectoryEndpoint);

    base::HttpClientSettings client_settings;
    client_settings.connect_limit = kLookupTimeLimit;
    client_settings.total_limit = kLookupTimeLimit;
    client_settings.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    auto client = base::HttpClient::create(std::move(client_settings));
    if (!client) return fail(kDirectoryClient);

    auto sent = client->get(address->href());
    if (!sent) return fail(kDirectoryTransport);
    auto& response = sent.response();
    if (response.status() != 200) return fail(kDirectoryRefused);

    auto body = read_bounded_body(response, kMaxRecordBytes);
    // Both failure alternatives must be ruled out before std::get below, which throws when the
    // variant holds something else.
    if (std::holds_alternative<BodyTooLarge>(body)) return fail(kDirectoryFormat);
    if (std::holds_alternative<BodyBroken>(body)) return fail(kDirectoryIncomplete);
    auto record = parse_json_document(std::get<std::string>(body));
    if (!record) return fail(kDirectoryFormat);

    auto panel = record->is_object() ? record->find("panel_origin") : record->end();
    if (!record->is_object() || panel == record->end() || !panel->is_string()) {
        return fail(kDirectoryNoPanel);
    }
    auto panel_url = validate_service_origin(panel->get_ref<const std::string&>());
    if (!panel_url) return panel_url.failure();
    // `host` comes from the parsed URL and is therefore in lower case; a record whose
    // `custom_domain` has capitals does not match.
    if (!service_record_matches(*record, host)) return fail(kDirectoryRecordMismatch);
    // Serializing drops the default port, so "host:443" and "host" are remembered as the same
    // https origin.
    return Found{std::move(*record), panel_url->origin()->serialize()};
}

}  // namespace

bool service_record_matches(const ServiceRecord& record, std::string_view host) {
    if (!record.is_object()) return false;
    auto domain = record.find("custom_domain");
    if (domain == record.end() || !domain->is_string() ||
        domain->get_ref<const std::string&>() != host) {
        return false;
    }
    auto brand = record.find("brand_name");
    return brand != record.end() && brand->is_string() &&
           !base::trim_white_space(brand->get_ref<const std::string&>()).empty();
}

Result<ServiceRecord> desktop_service(Service& service, const std::string& origin,
                                      const MakerSettings& settings) {
    std::uint64_t generation;
    {
        auto state = service.lock_state();
        if (!state) return state.failure();
        auto& s = **state;
        generation = ++s.lookup_generation;
        // Another service from the first moment: no recording of the old panel may start while
        // this lookup runs.
        if (origin != s.tenant_origin) {
            // tenant_origin keeps the caller's text unparsed, so the same origin with an added "/"
            // counts as another service. Repeating the same text keeps the panel while the lookup
            // runs.
            s.connected_panel_origin.reset();
            s.tenant_origin = origin;
        }
    }

    // The guard above ended with its scope, so other lookups can begin during this wait. A failure
    // is not acted on until the generation is checked, or an overtaken lookup could clear the
    // panel of a newer one.
    auto found = fetch_record(origin, settings);

    auto state = service.lock_state();
    if (!state) return state.failure();
    auto& s = **state;
    // If lookups 5 and 6 overlap, 5 finds the number at 6 and answers kTenantChanged, whether its
    // own fetch succeeded or not.
    if (s.lookup_generation != generation) return fail(kTenantChanged);
    if (!found) {
        s.connected_panel_origin.reset();
        return found.failure();
    }
    s.connected_panel_origin = std::move(found->panel_origin);
    return std::move(found->record);
}

}  // namespace dp::service
