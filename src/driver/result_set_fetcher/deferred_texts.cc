/*
 * Moves deferred texts into their row cells, all together or one at a time, and unsets each entry
 * once copied, so a text is copied into its cell once.
 */
#include "result_set_fetcher/deferred_texts.h"

void DeferredTexts::DropAll() {
    if (!any_) return;
    for (Entry& entry : entries_) entry.set = false;
    any_ = false;
    anyOutside_ = false;
}

void DeferredTexts::Keep(std::vector<ColumnW>& cells, bool outsideBlockOnly) {
    if (!any_) return;
    bool left = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (!entry.set) continue;
        if (outsideBlockOnly && entry.inBlock) {
            // The entry stays set, so any_ must stay true; otherwise the next Keep would return
            // early and the cell would miss its text.
            left = true;
            continue;
        }
        std::get<kStringKind>(cells[i].value).value.assign(entry.text.data(), entry.text.size());
        entry.set = false;
    }
    any_ = left;
    anyOutside_ = false;
}

const ColumnW& DeferredTexts::Cell(std::vector<ColumnW>& cells, std::size_t index) {
    if (index < entries_.size() && entries_[index].set) {
        Entry& entry = entries_[index];
        std::get<kStringKind>(cells[index].value).value.assign(entry.text.data(), entry.text.size());
        entry.set = false;
    }
    return cells.at(index);
}
