/*
 * Supplies the signing time: the current time shifted by the skew offset, which compensates for a
 * local clock that differs from the server's.
 */
#include <tav/core/auth/signer/tav_auth_signer.h>

#include <tav/core/auth/auth_clock.h>

namespace Tav {
namespace Client {

Utils::DateTime TAVAuthSigner::GetSigningTimestamp() const { return Auth::Clock::Now() + GetClockSkewOffset(); }

}  // namespace Client
}  // namespace Tav
