/*
 * Reduces a parsed JSON value to a bool and finds object members without throwing on other types.
 * Both is_truthy overloads run the same template, so key order has no bearing on the answer.
 */
#include "protocol/json_truth.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tessaron::protocol {
namespace {

template <typename Json>
bool truth_of(const Json& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return false;
    case nlohmann::detail::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::detail::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case nlohmann::detail::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case nlohmann::detail::value_t::number_float:
      // Negative zero compares equal to 0.0 and is false; a NaN would compare unequal and be true.
      return value.template get<double>() != 0.0;
    case nlohmann::detail::value_t::string:
      return !value.template get_ref<const std::string&>().empty();
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
    case nlohmann::detail::value_t::binary:
      return !value.empty();
  }
  return true;
}

}  // namespace

bool is_truthy(const nlohmann::json& value) { return truth_of(value); }
bool is_truthy(const nlohmann::ordered_json& value) { return truth_of(value); }

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  // The pointer refers into `object`, so it is good only while that value lives unchanged. A
  // member that holds JSON null still gives a non-null pointer.
  return found == object.end() ? nullptr : &*found;
}

}  // namespace tessaron::protocol
