// The records of a result file read where they lie in the loaded block, against nginx: with blocks
// of every size from one byte up, so that every record, every value, every doubled quote and every
// line feed inside quotes falls on a block boundary somewhere, the records read exactly as they are
// written; the reader's owner hears of each block load before it replaces the loaded bytes.
#include "result_set_fetcher/cask_record_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>

#include "loopback_support.h"
#include "support/sdk_scope.h"

namespace {

using TavTest::Nginx;

// One record as written, and as read: its fields (nullptr: NULL), or, for a record outside the CSV
// dialect, the text that is read as tab-delimited instead.
struct Record {
    std::string written;
    std::vector<const char*> fields;
    const char* malformedText = nullptr;
};

const std::vector<Record>& Records() {
    static const std::vector<Record> records = {
        {"\"1\",\"one\"\n", {"1", "one"}},
        {"\"2\",\n", {"2", nullptr}},
        {",\"x\"\"y\"\n", {nullptr, "x\"y"}},
        {"\"multi\nline\",\"z\"\n", {"multi\nline", "z"}},
        {"\"\",\"\"\n", {"", ""}},
        {"\n", {nullptr, nullptr}},
        {"t1\tt2\n", {}, "t1\tt2"},
        {"\"q\"\"\n\"\"r\",\"s\"\n", {"q\"\n\"r", "s"}},
        {"\"a\"junk,\"b\"\r\n", {"a", "b"}},
        {"\"m\nn\"x,y\tz\n", {}, "\"m\nn\"x,y\tz"},
        {"\"a value with, a comma and \"\"quotes\"\" over many blocks\",\"v\"\n",
         {"a value with, a comma and \"quotes\" over many blocks", "v"}},
        {"\"last\",\"row\"", {"last", "row"}},
    };
    return records;
}

class CaskRecordReaderTest : public QuarryTest::SdkSuite {
protected:
    static ConnectionSettings Settings(int port) {
        ConnectionSettings settings;
        settings.SetDefaultValues();
        settings.SetParameter("TavRegion", "us-east-1");
        settings.SetParameter("CaskEndpointOverride", "http://127.0.0.1:" + std::to_string(port));
        return settings;
    }
    // Blocks of blockSize + 1 bytes.
    static CaskContext Context(const std::string& key, uint64_t blockSize) {
        CaskContext context;
        context.bucket = "results";
        context.key = key;
        context.blockSize = blockSize;
        return context;
    }

    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider_ =
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials("AKIDCASK", "secret"));
};

TEST_F(CaskRecordReaderTest, RecordsReadAsWrittenWhereverTheBlocksEnd) {
    const std::string header = "\"first column\",\"second column\"\n";
    std::string file = header;
    for (const Record& r : Records()) file += r.written;
    Nginx nginx({{"results/r.csv", file}});
    ASSERT_TRUE(nginx.Started());
    const ConnectionSettings settings = Settings(nginx.HttpPort());

    for (uint64_t blockSize = 0; blockSize <= file.size(); blockSize += blockSize < 48 ? 1 : 37) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSize + 1) + " bytes");
        CaskInputStream stream(Context("r.csv", blockSize), settings, provider_);
        // At every block load the record read last must still be intact where it lies; the owner
        // then keeps a copy, as the fetcher does with the texts it still hands out.
        std::string lastText;
        std::string_view lastView;
        int loads = 0;
        CaskRecordReader reader(stream, [&]() {
            ++loads;
            EXPECT_EQ(lastView, lastText);
            lastView = lastText;
        });
        reader.SkipLine();
        size_t spanning = 0;
        for (const Record& r : Records()) {
            SCOPED_TRACE(r.written);
            ASSERT_TRUE(reader.Next(2));
            lastText = std::string(reader.Text());
            lastView = reader.InBlock() ? reader.Text() : std::string_view(lastText);
            if (!reader.InBlock()) ++spanning;
            if (r.malformedText != nullptr) {
                EXPECT_TRUE(reader.IsMalformed());
                EXPECT_EQ(reader.Text(), r.malformedText);
                continue;
            }
            ASSERT_FALSE(reader.IsMalformed());
            const CsvRecordScanner& scanner = reader.Scanner();
            for (size_t i = 0; i < 2; ++i) {
                if (r.fields[i] == nullptr) {
                    EXPECT_FALSE(scanner.Present(i)) << "cell " << i;
                } else {
                    ASSERT_TRUE(scanner.Present(i)) << "cell " << i;
                    EXPECT_EQ(scanner.Text(reader.Text().data(), i), r.fields[i]) << "cell " << i;
                }
            }
        }
        EXPECT_FALSE(reader.Next(2));
        EXPECT_FALSE(reader.Next(2));
        // Every load after the first is announced; a file in one block needs no copy.
        const uint64_t blocks = (file.size() + blockSize) / (blockSize + 1);
        EXPECT_EQ(static_cast<uint64_t>(loads), blocks - 1);
        if (blocks == 1) {
            EXPECT_EQ(spanning, 0u);
        }
        if (blockSize == 0) {
            EXPECT_EQ(spanning, Records().size() - 1);  // all but the empty line
        }
    }
}

TEST_F(CaskRecordReaderTest, AQuotedValueOpenAtTheEndOfTheFile) {
    // Read as tab-delimited text: its lines without the line feed that ends the file.
    const std::string file = "\"1\",\"2\"\n\"open\nvalue\n";
    Nginx nginx({{"results/open.csv", file}});
    ASSERT_TRUE(nginx.Started());
    for (const uint64_t blockSize : {0u, 3u, 9u, 64u}) {
        SCOPED_TRACE(blockSize);
        CaskInputStream stream(Context("open.csv", blockSize), Settings(nginx.HttpPort()), provider_);
        CaskRecordReader reader(stream, nullptr);
        ASSERT_TRUE(reader.Next(2));
        EXPECT_FALSE(reader.IsMalformed());
        ASSERT_TRUE(reader.Next(2));
        EXPECT_TRUE(reader.IsMalformed());
        EXPECT_EQ(reader.Text(), "\"open\nvalue");
        EXPECT_FALSE(reader.Next(2));
    }
}

}  // namespace
