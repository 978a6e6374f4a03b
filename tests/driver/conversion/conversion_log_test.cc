// The driver log lines that conversion errors leave behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "conversion/converter.h"
#include "conversion_support.h"
#include "driver/trace_log.h"
#include "logger.h"

namespace {

using quarry_driver_test::TraceLog;

TEST(ConversionLog, ThrowSitesWriteOneTraceLineFirst) {
    TraceLog log;
    // Stops here if TRACE is off, since every later search would then fail for lack of output
    // rather than wrong wording.
    ASSERT_TRUE(DriverLogger().IsLevelEnabled(LogLevel::TRACE));
    SQLLEN indicator = 0;
    int value = 0;
    // 2^40 is 1099511627776, far above the 32-bit maximum of 2147483647, so this takes the 22003
    // path.
    Convert(Cell<long>(1L << 40), SQL_C_SLONG, &value, 4, &indicator);
    Convert(Cell<int>(1), SQL_C_INTERVAL_HOUR_TO_MINUTE, &value, 4, &indicator);
    // Three bytes against a four-byte integer give the sizes 3 and 4 expected in the last message.
    Convert(Cell(BinaryType{"abc"}), SQL_C_SLONG, &value, 4, &indicator);
    const std::string text = log.Text();
    EXPECT_NE(text.find(": TRACE: tid("), std::string::npos) << text;
    // The match starts at "):" so that the varying text before it, such as the thread id, stays
    // out of the comparison.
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
