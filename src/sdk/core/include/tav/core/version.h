// The SDK's version and the build's compiler and language-standard texts. Pure functions.
#pragma once

#include <cstdint>

namespace Tav {
namespace Version {
// "1.11.245".
const char* GetVersionString();
unsigned GetVersionMajor();
unsigned GetVersionMinor();
unsigned GetVersionPatch();
// The build compiler's name and version joined by "#", e.g. "GCC#12.2.0".
const char* GetCompilerVersionString();
// The language standard the SDK was built for, e.g. "c++17".
const char* GetLanguageStandard();
}  // namespace Version
}  // namespace Tav
