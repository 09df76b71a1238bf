#pragma once

// A request's body or query read as a described record (protocol/record.hpp).
// A violation throws protocol::ValidationError, which the router answers as
// 422 {"detail": [...]}; the with_body / with_query adapters do the reading
// before the route's own code runs.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <type_traits>
#include <utility>

#include "platform/http.hpp"
#include "protocol/record.hpp"

namespace tessaron::platform {

namespace request_records_detail {

void parse_body(const Request& request, const std::function<void(std::string_view)>& parse);
// Query values arrive as text: each is read as the integer, number, boolean
// or list its declared field wants.
void parse_query(const Request& request, const protocol::RecordDescriptor& record,
                 const std::function<void(const nlohmann::json&)>& parse);

}  // namespace request_records_detail

// The JSON body as T; violations are located under "body". An empty body is
// one "missing" violation at ["body"].
template <protocol::record_detail::DescribedRecord T>
T body_record(const Request& request) {
  T out{};
  request_records_detail::parse_body(request, [&out](std::string_view text) {
    out = protocol::parse_record_text<T>(text, {std::string("body")});
  });
  return out;
}

// The query parameters as T; violations are located under "query". The
// first of repeated names wins, except for a list field, which takes them
// all in order.
template <protocol::record_detail::DescribedRecord T>
T query_record(const Request& request) {
  T out{};
  request_records_detail::parse_query(
      request, T::descriptor(), [&out](const nlohmann::json& value) {
        out = protocol::parse_record<T>(value, {std::string("query")});
      });
  return out;
}

// A handler that gets its body already read: fn(Request&, T).
template <protocol::record_detail::DescribedRecord T, typename F>
Handler with_body(F fn) {
  return [fn = std::move(fn)](Request& request) { return fn(request, body_record<T>(request)); };
}

// A handler that gets its query already read: fn(Request&, T).
template <protocol::record_detail::DescribedRecord T, typename F>
Handler with_query(F fn) {
  return [fn = std::move(fn)](Request& request) { return fn(request, query_record<T>(request)); };
}

}  // namespace tessaron::platform
