// The scripted query service of the test-only driver library
// (libquarryodbc_e2e.so).
//
// quarry_e2e_install_script(json) installs, through the connection's connect
// factories, a credentials provider double and a scripted query client, and
// installs the "GetQueryResults" reader that serves the scripted rows. The
// script is a JSON object:
//
//   {
//     "engineVersion": "Quarry engine version 3",   written into the settings
//     "failCheck": false,            true: the work-group check fails ("28000")
//     "recordFile": "/tmp/x/queries", every execution appended as one line:
//                                     "describe" or "execute", the query text
//                                     and each execution parameter, separated
//                                     by tabs (tabs and line breaks as \t, \n)
//     "results": [                    the first entry whose "match" text occurs
//       { "match": "SELECT",          in the query answers it
//         "columns": [{"name": "id", "type": "integer", "precision": 10,
//                      "scale": 0}],
//         "rows": [["1"], [null]] },  cell texts; null is SQL NULL
//       { "match": "INSERT", "updateCount": 3, "statementType": "INSERT" }
//     ]
//   }
//
// A query that no entry matches fails with "HY000" "No scripted result for
// the query". quarry_e2e_install_script(nullptr) restores the driver's own
// factories and readers. Returns 0, or -1 for a script that is
// not such an object (nothing is changed then).
//
// The test process calls the hook after loading this library itself
// (dlopen), before the driver manager connects; the installed script holds
// for every later connect of the process.
#include <rapidjson/document.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection_settings.h"
#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/descriptor_handle.h"
#include "query/query_context.h"
#include "result_set_fetcher/fetcher_factory.h"
#include "result_set_fetcher/in_memory_fetcher.h"
#include "sql_exception.h"

namespace {

struct ScriptedResult {
    std::string match;
    std::vector<QueryColumnInfo> columns;
    std::vector<TextRow> rows;
    bool hasRows = true;
    int64_t updateCount = 0;
    std::string statementType = "INSERT";
};

struct Script {
    std::string engineVersion;
    bool failCheck = false;
    std::string recordFile;
    std::vector<ScriptedResult> results;
};

std::mutex g_scriptMutex;
std::shared_ptr<const Script> g_script;

std::shared_ptr<const Script> CurrentScript() {
    std::lock_guard<std::mutex> lock(g_scriptMutex);
    return g_script;
}

std::string GetString(const rapidjson::Value& object, const char* key, const std::string& fallback = "") {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return fallback;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

int64_t GetInt(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

std::shared_ptr<Script> ParseScript(const char* json) {
    rapidjson::Document document;
    document.Parse(json);
    if (document.HasParseError() || !document.IsObject()) return nullptr;
    auto script = std::make_shared<Script>();
    script->engineVersion = GetString(document, "engineVersion");
    script->recordFile = GetString(document, "recordFile");
    auto fail = document.FindMember("failCheck");
    script->failCheck = fail != document.MemberEnd() && fail->value.IsBool() && fail->value.GetBool();
    auto results = document.FindMember("results");
    if (results == document.MemberEnd()) return script;
    if (!results->value.IsArray()) return nullptr;
    for (const auto& entry : results->value.GetArray()) {
        if (!entry.IsObject()) return nullptr;
        ScriptedResult result;
        result.match = GetString(entry, "match");
        auto columns = entry.FindMember("columns");
        result.hasRows = columns != entry.MemberEnd();
        result.statementType = GetString(entry, "statementType", result.hasRows ? "SELECT" : "INSERT");
        result.updateCount = GetInt(entry, "updateCount");
        if (result.hasRows) {
            if (!columns->value.IsArray()) return nullptr;
            for (const auto& c : columns->value.GetArray()) {
                if (!c.IsObject()) return nullptr;
                QueryColumnInfo column;
                column.name = GetString(c, "name");
                column.label = column.name;
                column.type = GetString(c, "type");
                column.precision = static_cast<int32_t>(GetInt(c, "precision"));
                column.scale = static_cast<int32_t>(GetInt(c, "scale"));
                column.catalogName = "scripted";
                column.schemaName = "e2e";
                column.tableName = "t";
                result.columns.push_back(column);
            }
            auto rows = entry.FindMember("rows");
            if (rows != entry.MemberEnd()) {
                if (!rows->value.IsArray()) return nullptr;
                for (const auto& r : rows->value.GetArray()) {
                    if (!r.IsArray()) return nullptr;
                    TextRow row;
                    for (const auto& cell : r.GetArray()) {
                        if (cell.IsNull()) {
                            row.emplace_back(std::nullopt);
                        } else if (cell.IsString()) {
                            row.emplace_back(std::string(cell.GetString(), cell.GetStringLength()));
                        } else {
                            return nullptr;
                        }
                    }
                    result.rows.push_back(std::move(row));
                }
            }
        }
        script->results.push_back(std::move(result));
    }
    return script;
}

const ScriptedResult& FindResult(const Script& script, const std::string& query) {
    for (const ScriptedResult& result : script.results) {
        if (query.find(result.match) != std::string::npos) return result;
    }
    throw SqlException("No scripted result for the query", "HY000", SQL_ERROR);
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void Record(const Script& script, const QueryContext& context) {
    if (script.recordFile.empty()) return;
    std::string line = context.metadataOnly ? "describe" : "execute";
    line += "\t" + Escaped(context.queryText);
    for (const std::string& parameter : context.executionParameters) line += "\t" + Escaped(parameter);
    line += "\n";
    if (FILE* file = std::fopen(script.recordFile.c_str(), "ae")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

// Answers the connect check as the service would and every query from the
// script it was built with.
class ScriptedQueryClient : public QuarryClient {
public:
    ScriptedQueryClient(ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
                        std::shared_ptr<const Script> script)
        : QuarryClient(NoServiceClients{}, settings, std::move(provider)), script_(std::move(script)) {
        if (settings.GetParameter("TavRegion").empty()) {
            throw std::runtime_error("Required connection parameter is missing: TavRegion");
        }
        if (script_->failCheck) throw SqlException("Work group check failed", "28000", SQL_ERROR);
        settings.SetEngineVersion(script_->engineVersion);
        SetConnected(true);
    }

    void ExecuteQuery(QueryContext& context) override {
        Record(*script_, context);
        const ScriptedResult& result = FindResult(*script_, context.queryText);
        context.queryExecutionId = "scripted-" + std::to_string(++executions_);
        context.statementType = result.statementType;
    }

    const Script& GetScript() const { return *script_; }

private:
    std::shared_ptr<const Script> script_;
    int executions_ = 0;
};

std::unique_ptr<ResultSetFetcherBase> ScriptedFetcher(ResultFetcherKind kind, QuarryClient& client,
                                                      std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
                                                      ConnectionSettings&, QueryContext& context,
                                                      Statement& statement) {
    if (kind != ResultFetcherKind::GetQueryResults) return nullptr;
    auto* scripted = dynamic_cast<ScriptedQueryClient*>(&client);
    if (scripted == nullptr) throw SqlException("Optional feature not implemented", "HYC00", SQL_ERROR);
    const ScriptedResult& result = FindResult(scripted->GetScript(), context.queryText);
    if (!result.hasRows) return std::make_unique<InMemoryResultFetcher>(statement, result.updateCount);
    return std::make_unique<InMemoryResultFetcher>(statement, result.columns, result.rows);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quarry_e2e_install_script(const char* json) {
    if (json == nullptr) {
        {
            std::lock_guard<std::mutex> lock(g_scriptMutex);
            g_script.reset();
        }
        Driver::Overrides().SetConnectFactories({});
        Driver::Overrides().SetResultFetcherFactory(nullptr);
        return 0;
    }
    std::shared_ptr<const Script> script = ParseScript(json);
    if (!script) return -1;
    {
        std::lock_guard<std::mutex> lock(g_scriptMutex);
        g_script = script;
    }
    ConnectFactories factories;
    // The provider classes are not part of the driver yet: the double hands
    // the client an empty provider, as the driver's own factory does today.
    factories.buildProvider = [](const ConnectionSettings&) {
        return std::shared_ptr<Tav::Auth::TAVCredentialsProvider>();
    };
    factories.buildClient = [](ConnectionSettings& settings,
                               std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider) {
        return std::shared_ptr<QuarryClient>(
            std::make_shared<ScriptedQueryClient>(settings, std::move(provider), CurrentScript()));
    };
    Driver::Overrides().SetConnectFactories(factories);
    Driver::Overrides().SetResultFetcherFactory(ScriptedFetcher);
    return 0;
}
