// The user agent on the wire, through iODBC and the production driver: every request of the query
// client, the streamed-rows client and the object-store client carries the driver's text, ending with
// the SDK's own text, then the client's "api/<name>". The application id and execution environment the
// process has at a connect reach the services inside the SDK's text. The fakes record each request's
// headers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <tav/core/client/user_agent.h>

#include "cask_query_support.h"
#include "odbc_e2e_support.h"
#include "scripted_e2e_support.h"
#include "support/scoped_env.h"

namespace quarry_e2e {
namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using quarry_test::ScopedEnv;

class UserAgentOnTheWire : public CaskQueryTest {
protected:
    // The user agents the two fakes received, each with the number of requests that carried it,
    // under the client that sent them: "Quarry" (a POST to the service), "QuarryStreaming" (a GET
    // to the service) and "Cask" (the object store).
    std::map<std::string, std::map<std::string, int>> SeenAgents() const {
        std::map<std::string, std::map<std::string, int>> seen;
        const Json log(cJSON_Parse(service_->Requests().c_str()), cJSON_Delete);
        const cJSON* entry = nullptr;
        cJSON_ArrayForEach(entry, log.get()) {
            const char* method = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "method"));
            const cJSON* headers = cJSON_GetObjectItemCaseSensitive(entry, "headers");
            const char* agent = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(headers, "user-agent"));
            const std::string client = std::string(method ? method : "") == "GET" ? "QuarryStreaming" : "Quarry";
            ++seen[client][agent ? agent : "<none>"];
        }
        for (const auto& request : store_->Requests()) {
            ++seen["Cask"][request.HasHeader("user-agent") ? request.Header("user-agent") : "<none>"];
        }
        return seen;
    }
};

// Each connect reads the application id and the execution environment anew: one process that
// changes its application id between its connects sends the new one from then on.
TEST_F(UserAgentOnTheWire, EveryClientSendsTheDriverTextEndingWithTheSdkText) {
    const ScopedEnv execEnv("TAV_EXECUTION_ENV", "batch (eu)");
    struct utsname name;
    ASSERT_EQ(0, uname(&name));

    const struct {
        const char* fetcher;
        const char* client;  // the client that reads the rows, besides the query client
        const char* appId;   // the application id the process has at its connect
        const char* sent;    // as the user agent carries it
    } roads[] = {{"GetQueryResults", nullptr, "Ledger Nightly", "ledger nightly"},
                 {"GetQueryResultsStream", "QuarryStreaming", "Ledger Hourly", "ledger hourly"},
                 {"Cask", "Cask", "Ledger Weekly", "ledger weekly"}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.fetcher);
        const ScopedEnv appId("TAV_SDK_UA_APP_ID", road.appId);
        // The SDK's own text for this process now: the build is the driver's, the environment is the
        // same.
        const std::string sdk = Tav::Client::ComputeUserAgentString(nullptr);
        ASSERT_NE(std::string::npos, sdk.find(std::string(" exec-env/batch_-eu- app/") + road.sent)) << sdk;
        const std::string driver = std::string("driver-name: CorvaneQuarryODBC-\"2.0.6.0\" os-version: ") +
                                   name.sysname + " " + name.release + " " + name.machine +
                                   " plugin-name: Warden Credentials " + sdk;
        StartService();
        store_->ClearRequests();
        ASSERT_EQ(Connect(road.fetcher, "cask://results/agent"), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        ASSERT_EQ(Exec("SELECT ROWS 3 COLS 2"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(3u, FetchAllAsText(stmt_).size());
        Disconnect();

        const auto seen = SeenAgents();
        std::map<std::string, int> expectedClients = {{"Quarry", 0}};
        if (road.client != nullptr) expectedClients[road.client] = 0;
        for (const auto& client : seen) {
            SCOPED_TRACE(client.first);
            EXPECT_EQ(1u, expectedClients.count(client.first)) << "requests from a client this road does not use";
            ASSERT_EQ(1u, client.second.size()) << "more than one user agent";
            EXPECT_EQ(driver + " api/" + client.first, client.second.begin()->first);
            RecordProperty(std::string(road.fetcher) + "." + client.first, client.second.begin()->first);
        }
        for (const auto& client : expectedClients) EXPECT_EQ(1u, seen.count(client.first)) << client.first;
    }
}

}  // namespace
}  // namespace quarry_e2e
