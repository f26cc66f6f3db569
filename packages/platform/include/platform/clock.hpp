#pragma once
// Injectable time source: a monotonic clock for durations and a wall clock for the
// Unix milliseconds that are stored or sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Steady steady_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Steady steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

// A clock tests move by hand.
class FakeClock final : public Clock {
 public:
  Steady steady_now() const override { return Steady(std::chrono::nanoseconds(steady_ns_.load())); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(wall_ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) {
    steady_ns_ += d.count();
    wall_ns_ += d.count();
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

 private:
  std::atomic<std::int64_t> steady_ns_{1'000'000'000'000};
  std::atomic<std::int64_t> wall_ns_{1'700'000'000'000'000'000};
};

std::shared_ptr<const Clock> system_clock();

// Unix milliseconds of a wall-clock reading: whole seconds times 1000 plus the
// truncated milliseconds; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace platform
