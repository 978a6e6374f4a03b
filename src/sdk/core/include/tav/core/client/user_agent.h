// The user-agent text every request carries: SDK version, runtime, operating system, machine,
// language, compiler, retry mode, execution environment and application id, as space-separated
// tokens. A configuration's own `userAgent` replaces the whole text. Pure functions of the
// configuration and the environment.
#pragma once

#include <string>

namespace Tav {
namespace Client {

struct ClientConfiguration;

// The characters a token keeps; every other byte becomes "-", a space "_".
extern const char TOKEN_ALLOWED_CHARACTERS[];

// The first 256 characters of `token`, filtered; empty for null.
std::string FilterUserAgentToken(const char* token);
// The user agent for a configuration (may be null: no configuration-dependent tokens).
std::string ComputeUserAgentString(const ClientConfiguration* config);

}  // namespace Client
}  // namespace Tav
