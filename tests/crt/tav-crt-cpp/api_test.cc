// The runtime start-up handle: start, stop and start again; logging through the handle.
#include <tav/cask-crt/cask.h>
#include <tav/crt/api.h>
#include <tav/crt/json_object.h>
#include <tav/event-stream/event_stream.h>
#include <tav/mqtt/mqtt.h>
#include <tav/sdkutils/sdkutils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace Tav::Crt;

// One code of each library the handle starts, with its registered text.
struct Table {
    int code;
    const char *text;
};

// The last row has no text, and ExpectRegistered passes over rows with a null text. A new row
// needs the exact registered message, because the comparison covers the whole string.
const Table kTables[] = {
    {TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED, "Ruleset was exhausted before finding a matching rule"},
    {TAV_ERROR_CASK_SLOW_DOWN, "Response code indicates throttling"},
    {TAV_ERROR_MQTT_INVALID_QOS, "Both bits in a QoS field must not be set."},
    {TAV_ERROR_OOM, nullptr},
};

// An error code whose library is not registered reads as "Unknown Error Code", so the same table
// can show both that the libraries started and that they were stopped again.
void ExpectRegistered(bool registered) {
    for (const Table &t : kTables) {
        if (t.text == nullptr) {
            continue;
        }
        if (registered) {
            EXPECT_STREQ(tav_error_str(t.code), t.text);
        } else {
            EXPECT_STREQ(tav_error_str(t.code), "Unknown Error Code");
        }
    }
}

TEST(ApiHandle, StartsStopsAndStartsAgain) {
    Allocator *before = ApiAllocator();
    {
        // The inner block matters: the handle is destroyed at its closing brace, so the check
        // after it sees a stopped runtime.
        ApiHandle handle;
        EXPECT_EQ(ApiAllocator(), DefaultAllocator());
        EXPECT_EQ(handle.GetCrtVersion().major, 0);
        EXPECT_EQ(handle.GetCrtVersion().minor, 24);
        EXPECT_EQ(handle.GetCrtVersion().patch, 11);
        ExpectRegistered(true);
        EXPECT_EQ(JsonObject(String("x")).GetErrorMessage(), "Failed to parse JSON");
    }
    ExpectRegistered(false);
    // Between two handles the allocator is still usable.
    EXPECT_NE(ApiAllocator(), nullptr);
    // Made while no handle exists and destroyed at the end of the test, after the second handle
    // too, so its memory must not depend on a running handle.
    String survives("text made after the runtime stopped");
    {
        ApiHandle handle(DefaultAllocator());
        handle.SetShutdownBehavior(ApiHandleShutdownBehavior::NonBlocking);
        ExpectRegistered(true);
        EXPECT_STREQ(tav_log_subject_name(TAV_LS_SDKUTILS_GENERAL), "SDKUtils");
    }
    // Even with NonBlocking shutdown the tables must be gone as soon as the destructor returns.
    ExpectRegistered(false);
    (void)before;
}

TEST(ApiHandle, LoggingThroughTheHandle) {
    // mkstemp writes the chosen name over the XXXXXX, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/tav_api_logXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        ApiHandle handle;
        handle.InitializeLogging(LogLevel::Warn, path);
        handle.SetBYOCryptoNewMD5Callback(nullptr);
        handle.SetBYOCryptoNewSHA256Callback(nullptr);
        EXPECT_FALSE(ApiHandle::GetBYOCryptoNewTlsContextImplCallback());
        // Level None turns the handle's logger off: no process logger remains.
        handle.InitializeLogging(LogLevel::None, path);
        handle.SetBYOCryptoClientTlsCallback(nullptr);
    }
    // Read after the handle is gone, so the logger has finished with the file.
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    EXPECT_NE(
        contents.str().find("SetBYOCryptoNewMD5Callback() has no effect unless compiled with BYO_CRYPTO"),
        std::string::npos);
    EXPECT_NE(contents.str().find("SetBYOCryptoNewSHA256Callback() has no effect"), std::string::npos);
    // This call was made at level None, so its message must be absent, while the two made at Warn
    // are present.
    EXPECT_EQ(contents.str().find("SetBYOCryptoClientTlsCallback()"), std::string::npos);
    std::remove(path);
}

} // namespace
