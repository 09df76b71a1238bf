#pragma once

// Lets a fixed number of callers run a costly step at once; a bounded
// number more wait their turn, in order of arrival, and one past that is
// turned away at once. For work that takes whole cores (password
// derivation): a few at a time leave the other threads their share of the
// processors, where a pool of its own would still compete for them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tessaron::platform {

class ConcurrencyGate {
 public:
  // Holds one of the gate's places until it ends.
  class Pass {
   public:
    explicit Pass(ConcurrencyGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    ConcurrencyGate* gate_;
  };

  // `running` of 0 counts as 1.
  ConcurrencyGate(std::size_t running, std::size_t waiting)
      : running_limit_(running == 0 ? 1 : running), waiting_limit_(waiting) {}
  ConcurrencyGate(const ConcurrencyGate&) = delete;
  ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

  // A pass once a place is free; nothing, at once, when `waiting` callers
  // already wait.
  std::optional<Pass> enter() {
    std::unique_lock lock(mu_);
    if (running_ >= running_limit_ || waiting_ > 0) {
      if (waiting_ >= waiting_limit_) return std::nullopt;
      const std::uint64_t ticket = next_ticket_++;
      ++waiting_;
      freed_.wait(lock, [&] { return running_ < running_limit_ && ticket == serving_; });
      --waiting_;
      ++serving_;
      // The next in line may also fit when several places came free.
      freed_.notify_all();
    }
    ++running_;
    return std::optional<Pass>(std::in_place, this);
  }

  std::size_t running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  void leave() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    freed_.notify_all();
  }

  const std::size_t running_limit_;
  const std::size_t waiting_limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace tessaron::platform
