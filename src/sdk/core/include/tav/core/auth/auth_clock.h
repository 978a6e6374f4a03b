// The clock that credentials providers, profile loaders and signers read. It is the system clock
// (Tav::Utils::DateTime::Now) unless a test has fixed it; a fixed clock stands still until it is
// advanced or released. Thread-safe: the fixed instant is one atomic value.
#pragma once

#include <cstdint>

#include <tav/core/utils/date_time.h>

namespace Tav {
namespace Auth {
namespace Clock {

// The current instant.
Utils::DateTime Now();
// The current instant in milliseconds since the Unix epoch.
int64_t NowMillis();

// Test hooks: fix the clock at an instant, move a fixed clock, return to the system clock.
void FixForTesting(int64_t millisSinceEpoch);
void AdvanceForTesting(int64_t millis);
void ReleaseForTesting();

}  // namespace Clock
}  // namespace Auth
}  // namespace Tav
