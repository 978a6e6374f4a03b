// Internal: replaces a file's whole content at once. The content goes to a new file of mode 0600
// in the target's directory, which is flushed to disk and renamed over the target, so readers see
// either the old or the new content, never a partial one, and other users cannot read it.
#pragma once

#include <string>

namespace Tav {
namespace Config {
namespace Internal {

// True when the target now holds `content`. On failure the target is unchanged, no temporary file
// is left behind and `error` names the step and the system error.
bool WritePrivateFileAtomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace Internal
}  // namespace Config
}  // namespace Tav
