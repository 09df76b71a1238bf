#pragma once

// The unauthenticated read-only routes: liveness and readiness, the product
// catalogues, the public plans, the trust status and the public model
// catalogue with its status and entry detail. Also the one registration of
// every route a visitor reaches without signing in: these, the pages and the
// downloads.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/audit_plan_records.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;
struct RelayRuntime;
struct DownloadPlaces;
struct SitePlaces;

using services::DATABASE_NOT_WRITABLE_DETAIL;
using services::REDIS_UNAVAILABLE_DETAIL;
// How long readiness waits for the database's write lock; a probe must stay
// quick even while calls keep the lock busy.
inline constexpr std::chrono::milliseconds READINESS_LOCK_WAIT{250};
inline constexpr std::string_view DEFAULT_PUBLIC_LOCALE = "zh-CN";

// Runs a trivial query on a store connection; throws when the database
// cannot serve one (the file gone or replaced included).
void check_database_ready(const RelayRuntime& runtime);

// English when the locale, lower-cased, starts with "en".
bool trust_status_in_english(std::string_view locale);

protocol::PublicTrustStatusResponse public_trust_status(const RelayRuntime& runtime,
                                                        const DownloadPlaces& downloads,
                                                        std::string_view locale);

void register_public_routes(platform::Router& router, RuntimeSlot& slot,
                            const DownloadPlaces& downloads);
// Public routes, pages and downloads.
// `trust_forwarded` is RELAY_TRUST_FORWARDED_FOR, for the base URLs the
// downloads name.
void register_site_routes(platform::Router& router, RuntimeSlot& slot, const SitePlaces& site,
                          bool trust_forwarded);

}  // namespace tessaron::relay::http
