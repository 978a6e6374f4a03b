// Query text preparation as the statement uses it: statement kinds
// (query/statement_kind.h), escape translation and the query kind of a text
// (query/escape_sequence.h), and the execution parameters
// (query/execution_parameters.h).
#ifndef QUARRY_DRIVER_QUERY_QUERY_TEXT_H
#define QUARRY_DRIVER_QUERY_QUERY_TEXT_H

#include "query/escape_sequence.h"
#include "query/execution_parameters.h"
#include "query/statement_kind.h"

#endif
