/*
 * Turns the loaded blocks of a stream into one record at a time. Next scans the bytes where they
 * lie and consumes what the scanner took; if the block ends inside the record, it gathers the
 * record in a spill string until the scanner is satisfied. Fill stands before each read and is the
 * one place that loads a block, so the owner's callback is tied to it.
 */
#include "result_set_fetcher/cask_record_reader.h"

#include <cstring>
#include <utility>

CaskRecordReader::CaskRecordReader(CaskInputStream& stream, std::function<void()> beforeLoad)
    : stream_(stream), beforeLoad_(std::move(beforeLoad)) {}

bool CaskRecordReader::Fill() {
    // Unread bytes are tested first, so the callback runs only when a load follows directly.
    if (stream_.ReadPosition() < stream_.BlockEnd()) return true;
    if (stream_.IsLastBlock()) return false;
    if (beforeLoad_) beforeLoad_();
    return stream_.Fill();
}

void CaskRecordReader::SkipLine() {
    while (Fill()) {
        const char* from = stream_.ReadPosition();
        const size_t available = static_cast<size_t>(stream_.BlockEnd() - from);
        const void* feed = std::memchr(from, '\n', available);
        if (feed != nullptr) {
            // The line feed is consumed too: found at index 4, it takes five bytes.
            stream_.Consume(static_cast<size_t>(static_cast<const char*>(feed) - from) + 1);
            return;
        }
        stream_.Consume(available);
    }
}

bool CaskRecordReader::Next(size_t cells) {
    using Result = CsvRecordScanner::Result;
    if (!Fill()) return false;
    const char* record = stream_.ReadPosition();
    const size_t available = static_cast<size_t>(stream_.BlockEnd() - record);
    scanner_.Start(cells);
    Result result = scanner_.Scan(record, available, stream_.IsLastBlock());
    inBlock_ = result != Result::kNeedMore;
    if (inBlock_) {
        stream_.Consume(scanner_.Consumed());
    } else {
        // The record runs over the end of the block: its bytes are copied
        // before the next block replaces them, and the rest follows one
        // physical line at a time (a record ends only at a line feed).
        spill_.assign(record, available);
        stream_.Consume(available);
        do {
            if (!Fill()) {
                // The file ended while the record was still open, so the gathered bytes are
                // scanned once more, now marked as the end of the data.
                result = scanner_.Scan(spill_.data(), spill_.size(), true);
                break;
            }
            const char* from = stream_.ReadPosition();
            const size_t left = static_cast<size_t>(stream_.BlockEnd() - from);
            const void* feed = std::memchr(from, '\n', left);
            const size_t take = feed == nullptr ? left : static_cast<size_t>(static_cast<const char*>(feed) - from) + 1;
            spill_.append(from, take);
            stream_.Consume(take);
            // If a line feed is the file's last byte, the end flag stays false here; should the
            // record still be open, the next pass finds Fill false and scans with the flag set.
            result = scanner_.Scan(spill_.data(), spill_.size(), feed == nullptr && stream_.IsLastBlock());
        } while (result == Result::kNeedMore);
        // Taken after the last append, because an append may move the string's storage.
        record = spill_.data();
    }
    record_ = record;
    length_ = scanner_.Length();
    malformed_ = result == Result::kMalformed;
    return true;
}
