// Prepares the database file of the whole-relay benchmark before the relay
// program starts on it: the calling account with its token and a daily
// budget no run can use up, a price for the model the calls name, credit
// for every call, and optionally audit rows of the account's own today.
//
//   relay_bench_seed --database PATH --tenant ID --token TOKEN [--own-rows N]

#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include "bench/relay/store_bench_support.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"

int main(int argc, char** argv) {
  namespace store = tessaron::relay::store;
  std::string database, tenant, token;
  std::int64_t own_rows = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--database") {
      database = argv[i + 1];
    } else if (flag == "--tenant") {
      tenant = argv[i + 1];
    } else if (flag == "--token") {
      token = argv[i + 1];
    } else if (flag == "--own-rows") {
      own_rows = std::stoll(argv[i + 1]);
    } else {
      database.clear();
      break;
    }
  }
  if (database.empty() || tenant.empty() || token.empty()) {
    std::cerr << "usage: relay_bench_seed --database PATH --tenant ID --token TOKEN "
                 "[--own-rows N]\n";
    return 2;
  }
  try {
    store::RelayStore relay_store(tessaron::bench::options_at(database));
    relay_store.bootstrap_tenant(tenant, token, "deepseek-v4-flash", 8000,
                                 std::int64_t{1'000'000'000'000'000});
    store::NewPriceVersion price;
    price.price_version_id = "price_bench";
    price.model_alias = "deepseek-v4-flash";
    price.input_price_micros_per_million = 1'000'000;
    price.output_price_micros_per_million = 2'000'000;
    price.source = "bench";
    relay_store.add_price_version(price);
    relay_store.grant_credit(tenant, std::int64_t{1'000'000'000'000'000}, "CNY",
                             "bench-credit:" + tenant, "bench");
    if (own_rows > 0) {
      auto lease = relay_store.connect();
      tessaron::bench::seed_own_audit_rows(*lease, tenant, own_rows, std::time(nullptr));
    }
  } catch (const std::exception& e) {
    std::cerr << "relay_bench_seed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
