#include "relay/store/errors.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string_view>

namespace tessaron::relay::store {
namespace {

// Clients tell the store's refusals apart by their texts and logs by their
// names: a row copied without its text changed would answer two refusals
// alike.
TEST(StoreRefusalTable, EveryKindHasANameAndATextOfItsOwn) {
  std::set<std::string_view> names;
  std::set<std::string_view> texts;
  const auto last = static_cast<std::size_t>(kLastStoreRefusal);
  for (std::size_t i = 0; i <= last; ++i) {
    const auto kind = static_cast<StoreRefusal>(i);
    SCOPED_TRACE(store_refusal_name(kind));
    EXPECT_FALSE(store_refusal_name(kind).empty());
    EXPECT_FALSE(store_refusal_text(kind).empty());
    EXPECT_TRUE(names.insert(store_refusal_name(kind)).second) << "name used twice";
    EXPECT_TRUE(texts.insert(store_refusal_text(kind)).second) << "text used twice";
  }
}

}  // namespace
}  // namespace tessaron::relay::store
