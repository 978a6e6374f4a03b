// Network start-up hooks of the SDK. Nothing needs starting on this platform.
#pragma once

namespace Tav {
namespace Net {
void InitNetwork();
void CleanupNetwork();
// Always true here.
bool IsNetworkInitiated();
}  // namespace Net
}  // namespace Tav
