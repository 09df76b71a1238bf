#include "relay/http/page_routes.hpp"

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/request_records.hpp"
#include "protocol/record.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

struct Page {
  std::vector<std::string> paths;
  std::string_view file;
};

// One registration per row; the workspace page reads its own path, so every
// sign-in entry and every section below it is the same file.
const std::vector<Page>& pages() {
  static const std::vector<Page> rows = {
      {{"/"}, "index.html"},
      {{"/en"}, "index-en.html"},
      {{"/trust", "/trust-center"}, "trust.html"},
      {{"/en/trust", "/en/trust-center"}, "trust-en.html"},
      {{"/workspace"}, "workspace.html"},
      {{"/workspace/{section:path}"}, "workspace.html"},
      {{"/login"}, "workspace.html"},
      {{"/user-login"}, "workspace.html"},
      {{"/channel-login"}, "workspace.html"},
      {{"/login/user"}, "workspace.html"},
      {{"/login/channel"}, "workspace.html"},
      {{"/admin"}, "admin.html"},
  };
  return rows;
}

constexpr std::string_view kConsoleFile = "console.html";

struct ConsoleQuery {
  bool legacy = false;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& ConsoleQuery::descriptor() {
  using R = ConsoleQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "ConsoleQuery", {protocol::field<&R::legacy>("legacy").has_default()});
  return d;
}

// A missing page is answered as a mapped 500, so it still passes the layers
// (the security headers, the access record) like every other answer.
Response page_file(const std::filesystem::path& static_dir, std::string_view file,
                   const platform::Logger& logger) {
  try {
    return Response::file(static_dir / file, std::string(PAGE_MEDIA_TYPE));
  } catch (const std::exception&) {
    logger.log(platform::LogLevel::error, platform::kServerLogChannel, "page_file_unavailable",
               {{"file", file}});
    throw platform::HttpError(500, std::string(platform::kInternalErrorDetail));
  }
}

}  // namespace

void register_page_routes(platform::Router& router, const std::filesystem::path& static_dir) {
  // A page is one file read whole (a large one streams off the I/O thread):
  // answered without a worker.
  const platform::RouteOptions hidden{.listed = false, .non_blocking = true};
  const platform::Logger logger = router.logger();
  auto add_page = [&](const Page& page) {
    router.add(
        "GET", page.paths,
        [static_dir, file = page.file, logger](Request&) {
          return page_file(static_dir, file, logger);
        },
        hidden);
  };
  for (const auto& page : pages()) add_page(page);
  // The old console moved into the workspace; only an explicit ask still
  // gets it.
  router.get("/console",
             platform::with_query<ConsoleQuery>([static_dir, logger](Request&, ConsoleQuery query) {
               if (query.legacy) return page_file(static_dir, kConsoleFile, logger);
               return Response::redirect(std::string(CONSOLE_REDIRECT_TARGET), 303);
             }),
             hidden);
}

}  // namespace tessaron::relay::http
