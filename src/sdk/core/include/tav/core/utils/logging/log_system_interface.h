// The abstract log system that every SDK log site talks to.
//
// Log systems do not filter by level themselves: a log site fetches GetLogSystem(), tests it for
// null and compares GetLogLevel() with the message's level before it builds the message.
// Implementations must accept calls from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <tav/core/utils/logging/log_level.h>
#include <tav/core/utils/memory/stl/tav_string_stream.h>

namespace Tav {
namespace Utils {
namespace Logging {

class LogSystemInterface {
 public:
  virtual ~LogSystemInterface() = default;

  // The level up to which this log system wants messages.
  virtual LogLevel GetLogLevel() const = 0;

  // Writes one message given as a printf-style format with its arguments.
  virtual void Log(LogLevel logLevel, const char* tag, const char* formatStr, ...)
      __attribute__((format(printf, 4, 5))) = 0;

  // Writes one message held in a string output stream.
  virtual void LogStream(LogLevel logLevel, const char* tag, const Tav::OStringStream& messageStream) = 0;

  // Pushes out whatever is buffered.
  virtual void Flush() = 0;

  // How many of the first bytes of `text` a line may quote when `text` is the start of a longer
  // text cut short after it (the trace's kept body, say). A log system that rewrites what its lines
  // quote (one that stars words it knows) answers fewer when the cut may split such a word, which it
  // could not recognise in part; the line then says how many it quotes. By default all of them.
  virtual size_t KeptBeforeCut(std::string_view text) const { return text.size(); }
};

}  // namespace Logging
}  // namespace Utils
}  // namespace Tav
