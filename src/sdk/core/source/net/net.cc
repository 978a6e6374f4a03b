#include <tav/core/net/net.h>

namespace Tav {
namespace Net {
void InitNetwork() {}
void CleanupNetwork() {}
bool IsNetworkInitiated() { return true; }
}  // namespace Net
}  // namespace Tav
