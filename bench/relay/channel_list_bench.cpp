// The operator's channel list over 10^3 channels with bindings, routes and
// credentials: the store's one grouped query against the forms that ask for
// each channel's counts and credential one query at a time: through the
// store's own per-channel operations, and as bare statements on one leased
// connection (the least a per-channel form can cost).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::store {
namespace {

constexpr int kChannels = 1000;
constexpr int kAccounts = 50;

RelayStore& channel_store() {
  static RelayStore* store = [] {
    auto* s = new RelayStore(bench::options_at(bench::scratch().path() / "channels.sqlite3"));
    for (int a = 0; a < kAccounts; ++a) {
      s->bootstrap_tenant("acct_" + std::to_string(a), "token-" + std::to_string(a),
                          "deepseek-v4-flash");
    }
    for (int c = 0; c < kChannels; ++c) {
      const std::string id = "chn_" + std::to_string(c);
      s->create_channel(id, "key-" + id, "ct", "nonce", "Channel " + std::to_string(c));
      for (int b = 0; b < 3; ++b) {
        s->bind_channel_account(id, "acct_" + std::to_string((c + b) % kAccounts));
      }
      for (int r = 0; r < 4; ++r) {
        s->create_channel_model_route("cmr_" + std::to_string(c) + "_" + std::to_string(r), id,
                                      {.secure_model = "secure-model-" + std::to_string(r),
                                       .upstream_model = "model-" + std::to_string(r),
                                       .provider = "deepseek",
                                       .upstream_base_url = "https://api.example.com/v1",
                                       .status = r == 3 ? "disabled" : "active"});
      }
      if (c % 2 == 0) {
        s->upsert_channel_upstream_credential(id,
                                              {.upstream_base_url = "https://api.example.com/v1",
                                               .upstream_base_url_hash = "url-hash",
                                               .api_key_ciphertext = "ct",
                                               .api_key_nonce = "nonce",
                                               .api_key_hash = "key-hash"});
      }
    }
    return s;
  }();
  return *store;
}

// One query for the channels, then three for each: what the grouped query
// replaces.
std::vector<ChannelListItem> list_channels_per_channel(RelayStore& store) {
  auto lease = store.connect();
  std::vector<ChannelListItem> items;
  for (const auto& channel : lease->query(
           "SELECT channel_id, channel_key_hash, channel_key_ciphertext, channel_key_nonce, "
           "display_name, status, plan_code, entitlement_overrides_json, created_at, updated_at, "
           "last_used_at, request_count FROM channels "
           "ORDER BY created_at DESC, channel_id DESC")) {
    ChannelListItem item;
    item.channel_id = channel.text("channel_id");
    item.channel_key_hash = channel.text("channel_key_hash");
    item.channel_key_ciphertext = channel.optional_text("channel_key_ciphertext");
    item.channel_key_nonce = channel.optional_text("channel_key_nonce");
    item.display_name = channel.optional_text("display_name");
    item.status = channel.text("status");
    item.plan_code = channel.text("plan_code");
    item.created_at = channel.integer("created_at");
    item.updated_at = channel.integer("updated_at");
    item.last_used_at = channel.optional_integer("last_used_at");
    item.request_count = channel.integer("request_count");
    item.bound_account_count =
        lease
            ->query_one("SELECT COUNT(*) AS n FROM channel_account_bindings WHERE channel_id = ?1",
                        {item.channel_id})
            ->integer("n");
    if (const auto credential =
            lease->query_one("SELECT status, upstream_base_url_hash, api_key_hash "
                             "FROM channel_upstream_credentials WHERE channel_id = ?1",
                             {item.channel_id})) {
      item.upstream_credential_status = credential->text("status");
      item.upstream_base_url_hash = credential->text("upstream_base_url_hash");
      item.upstream_api_key_hash = credential->text("api_key_hash");
    }
    item.active_model_route_count = lease
                                        ->query_one(
                                            "SELECT COUNT(*) AS n FROM channel_model_routes "
                                            "WHERE channel_id = ?1 AND status = 'active'",
                                            {item.channel_id})
                                        ->integer("n");
    items.push_back(std::move(item));
  }
  return items;
}

// The same, asking the store's own per-channel operations, as a caller
// without the list would: each leases its connection and reads its rows.
std::vector<ChannelListItem> list_channels_by_store_calls(RelayStore& store) {
  std::vector<ChannelListItem> items;
  std::vector<std::string> ids;
  {
    auto lease = store.connect();
    for (const auto& row : lease->query(
             "SELECT channel_id FROM channels ORDER BY created_at DESC, channel_id DESC")) {
      ids.push_back(row.text("channel_id"));
    }
  }
  for (const auto& id : ids) {
    ChannelListItem item;
    static_cast<ChannelRow&>(item) = *store.get_channel(id);
    item.bound_account_count = static_cast<std::int64_t>(store.channel_account_bindings(id).size());
    if (const auto credential = store.get_channel_upstream_credential(id)) {
      item.upstream_credential_status = credential->status;
      item.upstream_base_url_hash = credential->upstream_base_url_hash;
      item.upstream_api_key_hash = credential->api_key_hash;
    }
    item.active_model_route_count = store.active_channel_model_route_count(id);
    items.push_back(std::move(item));
  }
  return items;
}

// Times one way of listing, checking each answer so no form can skip work.
void run_listing(benchmark::State& state, std::vector<ChannelListItem> (*list)(RelayStore& store)) {
  auto& store = channel_store();
  for (auto _ : state) {
    auto items = list(store);
    if (items.size() != kChannels || items.back().active_model_route_count != 3) {
      state.SkipWithError("unexpected channel list");
    }
    benchmark::DoNotOptimize(items);
  }
}

void BM_ListChannelsGrouped(benchmark::State& state) {
  run_listing(state, [](RelayStore& store) { return store.list_channels(); });
}
BENCHMARK(BM_ListChannelsGrouped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListChannelsPerChannel(benchmark::State& state) {
  run_listing(state, list_channels_per_channel);
}
BENCHMARK(BM_ListChannelsPerChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListChannelsByStoreCalls(benchmark::State& state) {
  run_listing(state, list_channels_by_store_calls);
}
BENCHMARK(BM_ListChannelsByStoreCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=7"),
      [](const tessaron::bench::RatioReporter& r) {
        // At most a tenth of the time: at least ten times as fast.
        const bool ok =
            r.print_ratio("BM_ListChannelsGrouped", "BM_ListChannelsByStoreCalls",
                          "channel list, grouped query / store operations per channel", 0.1);
        r.print_ratio("BM_ListChannelsGrouped", "BM_ListChannelsPerChannel",
                      "channel list, grouped query / bare statements per channel");
        return ok;
      });
}
