// Content types that the service protocols send.
#pragma once

namespace Tav {

// The body type of JSON 1.1 requests.
inline constexpr char CRVN_JSON_CONTENT_TYPE_1_1[] = "application/x-crv-json-1.1";

}  // namespace Tav
