// The driver log lines that conversion errors leave behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "conversion/converter.h"
#include "conversion_support.h"
#include "logger.h"

namespace {

// Points the driver log at a temporary directory at TRACE level for one test.
class TraceLog {
public:
    TraceLog() {
        char pattern[] = "/tmp/quarry-conversion-log-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        std::ofstream(dir_ + "/odbc.ini") << "[QUARRY_WIDE_SETTINGS]\nLogLevel = TRACE\nLogPath = " << dir_ << "\n";
        const char* previous = std::getenv("ODBCINI");
        had_previous_ = previous != nullptr;
        if (had_previous_) previous_ = previous;
        setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
        DriverLogger().RefreshSettings();
    }
    ~TraceLog() {
        DriverLogger().SetLogLevel(LogLevel::OFF);
        if (had_previous_) {
            setenv("ODBCINI", previous_.c_str(), 1);
        } else {
            unsetenv("ODBCINI");
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Text() const {
        std::ifstream in(DriverLogger().GetFilePath());
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::string dir_;
    std::string previous_;
    bool had_previous_ = false;
};

TEST(ConversionLog, ThrowSitesWriteOneTraceLineFirst) {
    TraceLog log;
    ASSERT_TRUE(DriverLogger().IsLevelEnabled(LogLevel::TRACE));
    SQLLEN indicator = 0;
    int value = 0;
    Convert(Cell<long>(1L << 40), SQL_C_SLONG, &value, 4, &indicator);
    Convert(Cell<int>(1), SQL_C_INTERVAL_HOUR_TO_MINUTE, &value, 4, &indicator);
    Convert(Cell(BinaryType{"abc"}), SQL_C_SLONG, &value, 4, &indicator);
    const std::string text = log.Text();
    EXPECT_NE(text.find(": TRACE: tid("), std::string::npos) << text;
    EXPECT_NE(text.find("): convert: Exception thrown, message: Numeric value out of range. code: 22003 \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("): convert_data: Exception thrown, message: Data conversion not supported. code: 07006 \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("): ConvertToPODTypes: Binary size: 3 Type size: 4 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("converter.cc("), std::string::npos) << text;
}

}  // namespace
