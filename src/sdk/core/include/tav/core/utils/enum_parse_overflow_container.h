// The store that keeps enumeration value names a model does not know, keyed by their HashString
// code. Writers are serialised against everything; readers run together. Stored names are never
// removed; a later store under the same code overwrites the name in place.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <tav/core/utils/threading/reader_writer_lock.h>

namespace Tav {
namespace Utils {

class EnumParseOverflowContainer {
 public:
  const std::string& RetrieveOverflow(int hashCode) const;
  void StoreOverflow(int hashCode, const std::string& value);

 private:
  mutable Threading::ReaderWriterLock m_overflowLock;
  std::map<int, std::string> m_overflowMap;
  std::string m_emptyString;
};

}  // namespace Utils
}  // namespace Tav
