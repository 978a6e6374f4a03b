/*
 * Remembers the text of enum values this client has no constant for, keyed by hash code, under a
 * reader-writer lock that lets lookups run side by side while a store runs alone.
 */
#include <tav/core/utils/enum_parse_overflow_container.h>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Utils {

namespace {
const char kTag[] = "EnumParseOverflowContainer";
}

const std::string& EnumParseOverflowContainer::RetrieveOverflow(int hashCode) const {
  Threading::ReaderLockGuard guard(m_overflowLock);
  auto found = m_overflowMap.find(hashCode);
  if (found != m_overflowMap.end()) {
    TAV_LOGSTREAM_DEBUG(
        kTag, "Found value " << found->second << " for hash " << hashCode << " from enum overflow container.");
    return found->second;
  }
  TAV_LOGSTREAM_ERROR(kTag, "Could not find a previously stored overflow value for hash "
                                << hashCode << ". This will likely break some requests.");
  // A miss returns the member string, not a local one, because the function returns a reference
  // that has to outlive the call.
  return m_emptyString;
}

void EnumParseOverflowContainer::StoreOverflow(int hashCode, const std::string& value) {
  Threading::WriterLockGuard guard(m_overflowLock);
  TAV_LOGSTREAM_WARN(kTag, "Encountered enum member " << value
                                                      << " which is not modeled in your clients. You should update "
                                                         "your clients when you get a chance.");
  // Storing under a hash that is already present overwrites the earlier text.
  m_overflowMap[hashCode] = value;
}

}  // namespace Utils
}  // namespace Tav
