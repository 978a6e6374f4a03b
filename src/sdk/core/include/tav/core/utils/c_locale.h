// The C locale for the SDK's number and time text (strtod_l, strtoll_l, strftime_l, uselocale around
// a printf): parsed and printed the same whatever locale the application set. It is the runtime's one
// locale object (made once, never released), so there is a single one in the process.
#pragma once

#include <locale.h>

namespace Tav {
namespace Utils {

// Null only when the system could not make the locale (out of memory).
locale_t CLocale();

}  // namespace Utils
}  // namespace Tav
