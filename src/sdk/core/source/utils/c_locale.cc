#include <tav/core/utils/c_locale.h>

#include <tav/common/c_locale.h>

namespace Tav {
namespace Utils {

locale_t CLocale() { return tav_c_locale(); }

}  // namespace Utils
}  // namespace Tav
