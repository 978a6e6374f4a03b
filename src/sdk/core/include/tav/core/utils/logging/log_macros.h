// Log-site helpers: each fetches the installed log system, tests it for null and its level, and
// only then formats the message.
//
//   TAV_LOGSTREAM_DEBUG("CurlHttpClient", "Sending " << n << " bytes");
//   TAV_LOG_ERROR("TAVAuthV4Signer", "Signing failed: %s", why);
#pragma once

#include <locale>

#include <tav/core/utils/logging/tav_logging.h>
#include <tav/core/utils/memory/stl/tav_string_stream.h>

// The loop that runs once turns the expansion into a single statement, so a call followed by a
// semicolon fits an unbraced if/else. The format string and its arguments are evaluated only when
// the level passes, so they must not carry side effects the program relies on. With Info (4)
// installed, an Error (2) line passes since 4 >= 2, and a Debug (5) line is skipped.
#define TAV_LOG(level, tag, ...)                                                                        \
  do {                                                                                                  \
    ::Tav::Utils::Logging::LogSystemInterface* tav_log_system_ = ::Tav::Utils::Logging::GetLogSystem(); \
    if (tav_log_system_ && tav_log_system_->GetLogLevel() >= (level)) {                                 \
      tav_log_system_->Log((level), (tag), __VA_ARGS__);                                                \
    }                                                                                                   \
  } while (0)

// The expression is pasted unparenthesised after the first <<, which lets a chain such as "Sending
// " << n work. An operand with a looser operator needs its own parentheses: a bare ok ? 1 : 0
// would stream ok and then test the stream. The expression runs only when the level passes.
#define TAV_LOGSTREAM(level, tag, streamExpression)                                                     \
  do {                                                                                                  \
    ::Tav::Utils::Logging::LogSystemInterface* tav_log_system_ = ::Tav::Utils::Logging::GetLogSystem(); \
    if (tav_log_system_ && tav_log_system_->GetLogLevel() >= (level)) {                                 \
      ::Tav::OStringStream tav_log_stream_;                                                             \
      /* Numbers in log lines are written as in the C locale, whatever the host set. */                 \
      tav_log_stream_.imbue(std::locale::classic());                                                    \
      tav_log_stream_ << streamExpression;                                                              \
      tav_log_system_->LogStream((level), (tag), tav_log_stream_);                                      \
    }                                                                                                   \
  } while (0)

// The first variadic argument is the format string. Off (0) silences all of these, because the
// lowest level used here is Fatal (1).
#define TAV_LOG_FATAL(tag, ...) TAV_LOG(::Tav::Utils::Logging::LogLevel::Fatal, tag, __VA_ARGS__)
#define TAV_LOG_ERROR(tag, ...) TAV_LOG(::Tav::Utils::Logging::LogLevel::Error, tag, __VA_ARGS__)
#define TAV_LOG_WARN(tag, ...) TAV_LOG(::Tav::Utils::Logging::LogLevel::Warn, tag, __VA_ARGS__)
#define TAV_LOG_INFO(tag, ...) TAV_LOG(::Tav::Utils::Logging::LogLevel::Info, tag, __VA_ARGS__)
#define TAV_LOG_DEBUG(tag, ...) TAV_LOG(::Tav::Utils::Logging::LogLevel::Debug, tag, __VA_ARGS__)
#define TAV_LOG_TRACE(tag, ...) TAV_LOG(::Tav::Utils::Logging::LogLevel::Trace, tag, __VA_ARGS__)

// The whole chain must arrive as the one argument s, so a comma outside parentheses, as in a
// template argument list, splits it and breaks the build.
#define TAV_LOGSTREAM_FATAL(tag, s) TAV_LOGSTREAM(::Tav::Utils::Logging::LogLevel::Fatal, tag, s)
#define TAV_LOGSTREAM_ERROR(tag, s) TAV_LOGSTREAM(::Tav::Utils::Logging::LogLevel::Error, tag, s)
#define TAV_LOGSTREAM_WARN(tag, s) TAV_LOGSTREAM(::Tav::Utils::Logging::LogLevel::Warn, tag, s)
#define TAV_LOGSTREAM_INFO(tag, s) TAV_LOGSTREAM(::Tav::Utils::Logging::LogLevel::Info, tag, s)
#define TAV_LOGSTREAM_DEBUG(tag, s) TAV_LOGSTREAM(::Tav::Utils::Logging::LogLevel::Debug, tag, s)
#define TAV_LOGSTREAM_TRACE(tag, s) TAV_LOGSTREAM(::Tav::Utils::Logging::LogLevel::Trace, tag, s)
