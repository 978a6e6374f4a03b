// The driver log at TRACE (or another level) in a temporary directory for the life of the object
// (ODBCINI points at a private odbc.ini meanwhile; the previous value comes back at the end), and its
// text read back: for the driver's tests of what it logs, or must never log.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"

namespace quarry_driver_test {

class TraceLog {
public:
    // `level` as the odbc.ini's LogLevel names it.
    explicit TraceLog(const char* level = "TRACE") {
        char pattern[] = "/tmp/quarry-trace-log-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        std::ofstream(dir_ + "/odbc.ini")
            << "[QUARRY_WIDE_SETTINGS]\nLogLevel = " << level << "\nLogPath = " << dir_ << "\n";
        const char* previous = std::getenv("ODBCINI");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
        DriverLogger().RefreshSettings();
    }
    ~TraceLog() {
        DriverLogger().SetLogLevel(LogLevel::OFF);
        if (hadPrevious_) {
            setenv("ODBCINI", previous_.c_str(), 1);
        } else {
            unsetenv("ODBCINI");
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    std::string Text() const {
        std::ifstream in(DriverLogger().GetFilePath());
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    std::string dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace quarry_driver_test
