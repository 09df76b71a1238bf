#pragma once

// An operator's OpenAI-compatible distribution gateway on 127.0.0.1 and an
// ephemeral port, on the platform's own HTTP server. Every chat call is
// recorded as it arrived, then forwarded byte for byte and answered as it is
// answered, block by block: to a scripted FakeUpstream by default (status,
// content type, body, event blocks with delays, a cut, a hang), or, in
// pass-through mode, to a relay's distribution entry with a channel key, as
// a real gateway routes a "secure-" model.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/fake_relay.hpp"
#include "test_support/fake_upstream.hpp"

namespace tessaron::testing {

class FakeDistributionGateway {
 public:
  FakeDistributionGateway();
  ~FakeDistributionGateway();
  FakeDistributionGateway(const FakeDistributionGateway&) = delete;
  FakeDistributionGateway& operator=(const FakeDistributionGateway&) = delete;

  std::uint16_t port() const;

  // Scripted replies, played in order.
  void push(FakeUpstream::Reply reply);
  void release();

  // From now on every call goes to
  // http://127.0.0.1:<relay_port>/v1/distribution/chat/completions with
  // "Authorization: Bearer <channel_key>" in place of the caller's key.
  void pass_through(std::uint16_t relay_port, std::string channel_key);

  std::vector<FakeRelay::Received> received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
