// The reader of a result's metadata object: the object beside the result file
// whose key is the result file's key followed by ".metadata". Its content is a
// small subset of the protocol-buffer wire format, single-byte lengths:
//
//   tag, length b, b bytes           a leading field, skipped
//   then, to the end, column records:
//   0x22, length n, n bytes          one column's fields
//
// with the fields (tag, value) 0x0A CatalogName, 0x22 Name, 0x2A Label,
// 0x32 Type (length byte and text each), 0x38 Precision and 0x40 Scale
// (varints, low 32 bits), 0x48 Nullable (one byte: 0, 1, 2 as they are, more
// as UNKNOWN), 0x50 CaseSensitive (one byte, not zero is true). A length
// byte is read as a signed value, so 128 or more is never valid.
//
// ConstrutMetadataFromCaskFile gives an outcome shaped like a result page:
// update count 0, no rows, the columns in file order. Nothing outside the
// content is ever read. Failures:
//   - too few bytes for a header, a length or a field, a length byte of 128
//     or more: SqlException "Not enough space!", "HY000", -1;
//   - a record tag other than 0x22: std::runtime_error "Failed to parse the
//     string.";
//   - a field tag outside the list: std::runtime_error "Unknown type: " and
//     the tag as a signed decimal number (0x8A gives -118).
//
// Thread safety: plain functions over the caller's data.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_METADATA_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CASK_METADATA_H

#include <cstdint>
#include <string>
#include <string_view>

#include <tav/quarry/model/column_info.h>
#include <tav/quarry/model/get_query_results_result.h>
#include <tav/quarry/quarry_errors.h>
#include <tav/core/utils/outcome.h>

using CaskMetadataOutcome = Tav::Utils::Outcome<Tav::Quarry::Model::GetQueryResultsResult, Tav::Quarry::QuarryError>;

CaskMetadataOutcome ConstrutMetadataFromCaskFile(const std::string& content);

// Reads the fields of one column record (all of `record`) into `column`.
void ParseColumnInfo(std::string_view record, Tav::Quarry::Model::ColumnInfo& column);

// Throws "Not enough space!" when fewer than `needed` bytes remain in `rest`;
// a negative `needed` always throws.
void CheckStringSizeAndThrow(std::string_view& rest, int needed);

// The varint at the front of `rest` (bits 0 to 31 of its value, at most ten
// bytes read); its bytes are removed from `rest`.
uint32_t ReadVarIntValue(std::string_view& rest);

#endif
