// Helpers of the execution-parameter tests: one bound parameter described
// as the statement describes it, and the observable outcome of rendering it.
#ifndef QUARRY_TESTS_QUERY_EXECUTION_PARAMETERS_SUPPORT_H
#define QUARRY_TESTS_QUERY_EXECUTION_PARAMETERS_SUPPORT_H

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/execution_parameters.h"
#include "sql_exception.h"

// One parameter: its C type and value bytes, its SQL type and descriptor
// fields, and its indicator.
struct Param {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    std::string bytes;           // the application's buffer
    SQLLEN indicator = SQL_NTS;  // SQL_NTS for text, else a length or code
    SQLLEN columnSize = 0;
    SQLSMALLINT precision = 0;
    SQLSMALLINT scale = 0;
    bool nullBuffer = false;
    bool dataAtExecution = false;
};

template <typename T>
std::string Bytes(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads the parameters' buffers as the statement does and renders them.
// The result is the literals joined by " | ", or "!" + SQLSTATE + " " +
// message for a failure; `warnings` receives the recorded warnings.
inline std::string Render(std::vector<Param> params, std::vector<ParameterWarning>* warnings = nullptr) {
    std::vector<ExecutionParameter> values(params.size());
    std::vector<ConversionContext> contexts(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        Param& p = params[i];
        ConversionContext& c = contexts[i];
        c.target_type = p.sqlType;
        c.source_type = p.cType;
        c.buffer_length = p.columnSize;
        c.precision = p.precision;
        c.scale = p.scale;
        c.indicator = &p.indicator;
        if (p.cType == SQL_C_CHAR && p.indicator == SQL_NTS) p.bytes.push_back('\0');
        c.buffer = p.nullBuffer ? nullptr : p.bytes.data();
        c.append = p.dataAtExecution;
        values[i].data_received = p.dataAtExecution;
        BuildDataColumn(values[i], p.cType, true);
        if (p.indicator == SQL_DEFAULT_PARAM) {
            values[i].is_set = true;
        } else if (p.indicator != SQL_NULL_DATA && !p.nullBuffer) {
            AssignSqlDataToColumn(values[i], c, i + 1);
        }
    }
    try {
        const std::vector<std::string> literals = ContructExecutionParameters(values, contexts);
        if (warnings) *warnings = TakeParameterWarnings(contexts);
        std::string out;
        for (const std::string& l : literals) out += (out.empty() ? "" : " | ") + l;
        return out;
    } catch (const SqlException& e) {
        return "!" + e.getSqlState() + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("!HY000 ") + e.what();
    }
}

#endif
