// Fixtures of the credentials and signing tests.
#pragma once

#include <cstdint>
#include <string>

#include <tav/core/auth/auth_clock.h>

#include "../config/config_test_support.h"

namespace TavTest {

// Runs a Python 3 reference script over an input file in the scratch directory; its standard
// output.
std::string RunPython(const std::string& script, const std::string& input, const ScratchDir& dir);

// Fixes the credentials clock for the scope of a test.
class FixedClock {
 public:
  explicit FixedClock(int64_t millis) { Tav::Auth::Clock::FixForTesting(millis); }
  ~FixedClock() { Tav::Auth::Clock::ReleaseForTesting(); }
  void Advance(int64_t millis) { Tav::Auth::Clock::AdvanceForTesting(millis); }
};

// 2026-03-04T05:06:07.000Z
constexpr int64_t kFixedMillis = 1772600767000LL;

}  // namespace TavTest
