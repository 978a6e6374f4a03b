// Region names: the pseudo-region of global endpoints and the region a signer signs for.
#pragma once

#include <string>

namespace Tav {
namespace Region {
extern const char TAV_GLOBAL[];
// "us-east-1" for the global pseudo-regions; a "fips-" prefix or else a "-fips" suffix removed.
std::string ComputeSignerRegion(const std::string& region);
// At least five characters beginning with "fips-", or ending with "-fips".
bool IsFipsRegion(const std::string& region);
}  // namespace Region
}  // namespace Tav
