// CaskRecordReader: the CSV records of a result file, read from its
// CaskInputStream where they lie in the loaded block (CsvRecordScanner).
// Walk B3 in docs/internals/walks.md describes this road; update it when
// the road changes.
//
// A record that runs over the end of a block is copied, and completed from
// the next block one physical line at a time, just as far as it reaches; the
// record is then the copy. Before a block load replaces the bytes of the
// loaded block (and only then), the reader calls the owner's `beforeLoad`,
// so that nothing the owner still reads from the old block is lost. One block stays
// resident; nothing is read ahead.
//
// A failed block load leaves Next or SkipLine as the stream throws it; the
// stream then asks for the same block again at the next read, but the
// record that was being read is lost: the owner should not read on.
//
// Thread safety: one reading thread at a time.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_RECORD_READER_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_RECORD_READER_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "result_set_fetcher/cask_stream.h"
#include "result_set_fetcher/csv_parser.h"

class CaskRecordReader {
public:
    CaskRecordReader(CaskInputStream& stream, std::function<void()> beforeLoad);

    // Skips one physical line (the header row of column names): everything
    // up to and with the next line feed, or the rest of the file.
    void SkipLine();

    // Reads the next record of `cells` fields: false at the end of the file.
    // Then IsMalformed tells whether it is outside the CSV dialect (its text
    // should be read as tab-delimited), Text gives its text and Scanner its
    // fields (valid until the next call).
    bool Next(size_t cells);

    bool IsMalformed() const { return malformed_; }
    std::string_view Text() const { return std::string_view(record_, length_); }
    // True when the record lies in the loaded block, false when it is the
    // copy of a record that ran over a block's end.
    bool InBlock() const { return inBlock_; }
    const CsvRecordScanner& Scanner() const { return scanner_; }

private:
    // An unread byte, loading the next block when needed: false at the end.
    bool Fill();

    CaskInputStream& stream_;
    std::function<void()> beforeLoad_;
    CsvRecordScanner scanner_;
    std::string spill_;
    const char* record_ = nullptr;
    size_t length_ = 0;
    bool inBlock_ = true;
    bool malformed_ = false;
};

#endif
