// Internal: reading a whole stream from its start without moving it, for digests and checksums.
#pragma once

#include <cstddef>
#include <ios>
#include <istream>

namespace Tav {
namespace Utils {
namespace Internal {

// Rewinds `stream`, reads it to its end in pieces of up to `size` bytes into `buffer` and hands each
// piece that delivered bytes to `consume(const char*, size_t)`; then clears the state flags and puts
// the read position back. A stream whose position cannot be told (a state flag already set, such as
// end of file after an earlier read) has its flags cleared, is read from its start as well, and is
// left at position 0.
template <typename Consume>
void ForEachPieceOfWholeStream(std::istream& stream, char* buffer, size_t size, Consume&& consume) {
  std::streampos position = stream.tellg();
  if (position == std::streampos(-1)) {
    position = 0;
    stream.clear();
  }
  stream.seekg(0, std::ios_base::beg);
  while (stream.good()) {
    stream.read(buffer, static_cast<std::streamsize>(size));
    const std::streamsize count = stream.gcount();
    if (count > 0) {
      consume(buffer, static_cast<size_t>(count));
    }
  }
  stream.clear();
  stream.seekg(position, std::ios_base::beg);
}

}  // namespace Internal
}  // namespace Utils
}  // namespace Tav
