// Shared fixtures of the SDK core utility tests: a log system that keeps every line in memory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tav/core/utils/logging/formatted_log_system.h>
#include <tav/core/utils/logging/tav_logging.h>

#include "support/hex.h"

namespace TavTest {

// Keeps formatted log lines in memory so that tests can assert on them, and converts bytes to hex
// text and back. A scoped holder creates the log system, installs it globally and shuts logging
// down when it goes out of scope. Lines are appended and copied out under one mutex, so a test may
// read them while other threads log.
class CapturingLogSystem : public Tav::Utils::Logging::FormattedLogSystem {
 public:
  explicit CapturingLogSystem(Tav::Utils::Logging::LogLevel level = Tav::Utils::Logging::LogLevel::Trace)
      : FormattedLogSystem(level) {}
  void Flush() override {}
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // Searches the snapshot from Lines() and must not lock m_mutex itself: Lines() locks it, and a
  // std::mutex cannot be locked twice by one thread.
  bool Contains(const std::string& text) const {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void ProcessFormattedStatement(std::string&& statement) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::move(statement));
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Installs a capturing log system for the scope of a test.
class ScopedCapture {
 public:
  explicit ScopedCapture(Tav::Utils::Logging::LogLevel level = Tav::Utils::Logging::LogLevel::Trace)
      : m_log(std::make_shared<CapturingLogSystem>(level)) {
    Tav::Utils::Logging::InitializeTAVLogging(m_log);
  }
  // No earlier log system is remembered, so none is put back.
  ~ScopedCapture() { Tav::Utils::Logging::ShutdownTAVLogging(); }
  CapturingLogSystem& operator*() { return *m_log; }
  CapturingLogSystem* operator->() { return m_log.get(); }

 private:
  std::shared_ptr<CapturingLogSystem> m_log;
};

inline std::string Hex(const unsigned char* data, size_t length) { return quarry_test::Hex(data, length); }
template <typename Buffer>
std::string Hex(const Buffer& buffer) {
  return Hex(buffer.GetUnderlyingData(), buffer.GetLength());
}
inline std::string Unhex(const std::string& hex) {
  const std::vector<uint8_t> bytes = quarry_test::Unhex(hex);
  // Building from the range keeps embedded zero bytes.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace TavTest
