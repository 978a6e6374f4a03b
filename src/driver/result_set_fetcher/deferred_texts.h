// DeferredTexts: the texts of a row's set text cells that a reader has left
// where it received them, one entry per cell.
//
// A reader that finds a text cell's text in its own storage (a received
// batch, a loaded block) records the text's place here instead of copying
// it into the cell. The statement then reads it as a view (Text), so that a
// bound or SQLGetData read copies it once, straight into the application's
// buffer; the text goes into its cell only when the cell itself is asked
// for (Cell) or when the reader is about to reuse the storage it lies in
// (Keep). Walks B2, B3 and F in docs/internals/walks.md describe its use;
// update them when it changes. A text is "in the block" when it lies in storage that stays until
// the reader loads its next block; any other (a copy of a record, a
// scanner's buffer) is reused sooner, by the reader's next row.
//
// The readers fill entries in their per-row loops through Entries(), and
// say once per row whether they set one (Noted).
//
// Thread safety: used under the statement's mutex only, like its reader.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_DEFERRED_TEXTS_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_DEFERRED_TEXTS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/converter.h"
#include "result_set_fetcher/result_set_fetcher_base.h"

class DeferredTexts {
public:
    struct Entry {
        std::string_view text;
        bool set = false;     // the cell's text is `text`, not yet in the cell
        bool inBlock = true;  // `text` stays until the next block
    };

    // One unset entry per cell.
    void Resize(std::size_t cells) {
        entries_.assign(cells, Entry());
        any_ = false;
        anyOutside_ = false;
    }
    Entry* Entries() { return entries_.data(); }
    // After a row's entries were filled: whether any was set, and whether any
    // of those lies outside the block.
    void Noted(bool any, bool outside = false) {
        any_ = any_ || any;
        anyOutside_ = anyOutside_ || outside;
    }
    // Cell `index`'s text is `text`.
    void Defer(std::size_t index, std::string_view text, bool inBlock) {
        entries_[index] = Entry{text, true, inBlock};
        any_ = true;
        if (!inBlock) anyOutside_ = true;
    }
    // No cell keeps a text here (the row's cells were filled otherwise).
    void DropAll();
    bool AnyOutsideBlock() const { return anyOutside_; }

    // Copies the texts into their cells of `cells`: every one, or (with
    // `outsideBlockOnly`) those that do not lie in the block.
    void Keep(std::vector<ColumnW>& cells, bool outsideBlockOnly = false);
    // Cell `index` of `cells`, its text copied in first when it is deferred
    // (std::out_of_range past the last cell).
    const ColumnW& Cell(std::vector<ColumnW>& cells, std::size_t index);
    // True with the text of cell `index` when it is deferred.
    bool Text(std::size_t index, std::string_view& text) const {
        if (index >= entries_.size() || !entries_[index].set) return false;
        text = entries_[index].text;
        return true;
    }

private:
    std::vector<Entry> entries_;
    bool any_ = false;         // an entry may be set
    bool anyOutside_ = false;  // a set entry may lie outside the block
};

// A fetcher whose text cells may keep their texts where it received them:
// the current row's cells and their deferred texts, read as the slots of
// ResultSetFetcherBase say.
class DeferredTextFetcher : public ResultSetFetcherBase {
public:
    // The cells, every deferred text copied in first.
    std::vector<ColumnW>& GetCurrentRow() override {
        texts_.Keep(cells_);
        return cells_;
    }
    const ColumnW& GetCurrentCell(std::size_t index) override { return texts_.Cell(cells_, index); }
    bool GetCurrentText(std::size_t index, std::string_view& text) override { return texts_.Text(index, text); }

protected:
    std::vector<ColumnW> cells_;
    DeferredTexts texts_;  // per cell of cells_
};

#endif
