/*
 * Gives the auth code a current time that can be frozen; one atomic holds either the fixed
 * milliseconds or a marker meaning the system clock.
 */
#include <tav/core/auth/auth_clock.h>

#include <atomic>
#include <limits>

namespace Tav {
namespace Auth {
namespace Clock {

namespace {
constexpr int64_t kSystemClock = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_fixedMillis{kSystemClock};
}  // namespace

Utils::DateTime Now() {
  const int64_t fixed = g_fixedMillis.load();
  return fixed == kSystemClock ? Utils::DateTime::Now() : Utils::DateTime(fixed);
}

int64_t NowMillis() { return Now().Millis(); }

void FixForTesting(int64_t millisSinceEpoch) { g_fixedMillis.store(millisSinceEpoch); }

// Does nothing unless the clock is fixed. A failed exchange reloads expected, so concurrent
// advances add up.
void AdvanceForTesting(int64_t millis) {
  int64_t expected = g_fixedMillis.load();
  while (expected != kSystemClock && !g_fixedMillis.compare_exchange_weak(expected, expected + millis)) {
  }
}

void ReleaseForTesting() { g_fixedMillis.store(kSystemClock); }

}  // namespace Clock
}  // namespace Auth
}  // namespace Tav
