/*
 * Reports the library version, compiler and language standard as fixed strings, and maps region
 * names to the region used for signing. The FIPS check and the signing map share the same prefix
 * and suffix tests.
 */
#include <tav/core/version.h>

#include <tav/core/region.h>

// Two levels are needed because # does not expand its argument: the outer macro expands __GNUC__
// to its number before the inner one quotes it.
#define TAV_STRINGIFY_INNER(x) #x
#define TAV_STRINGIFY(x) TAV_STRINGIFY_INNER(x)

namespace Tav {
namespace Version {

const char* GetVersionString() { return "1.11.245"; }
unsigned GetVersionMajor() { return 1; }
unsigned GetVersionMinor() { return 11; }
unsigned GetVersionPatch() { return 245; }

const char* GetCompilerVersionString() {
#if defined(__clang__)
  return "Clang#" TAV_STRINGIFY(__clang_major__) "." TAV_STRINGIFY(__clang_minor__) "." TAV_STRINGIFY(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "GCC#" TAV_STRINGIFY(__GNUC__) "." TAV_STRINGIFY(__GNUC_MINOR__) "." TAV_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
  return "UnknownCompiler";
#endif
}

const char* GetLanguageStandard() {
#if __cplusplus >= 202002L
  return "c++20";
#else
  return "c++17";
#endif
}

}  // namespace Version

namespace Region {

const char TAV_GLOBAL[] = "tav-global";

namespace {
bool StartsWithFips(const std::string& region) { return region.size() >= 5 && region.compare(0, 5, "fips-") == 0; }
bool EndsWithFips(const std::string& region) {
  return region.size() >= 5 && region.compare(region.size() - 5, 5, "-fips") == 0;
}
}  // namespace

std::string ComputeSignerRegion(const std::string& region) {
  // Exact names are matched first; otherwise "fips-tav-global" would lose its prefix and come out
  // as "tav-global".
  if (region == TAV_GLOBAL || region == "fips-tav-global" || region == "cask-external-1") return "us-east-1";
  // Drops the five-character marker: "fips-us-west-2" and "us-west-2-fips" both give "us-west-2".
  if (StartsWithFips(region)) return region.substr(5);
  if (EndsWithFips(region)) return region.substr(0, region.size() - 5);
  return region;
}

bool IsFipsRegion(const std::string& region) { return StartsWithFips(region) || EndsWithFips(region); }

}  // namespace Region
}  // namespace Tav
