// What the connection settings put into the StartQueryExecution request, read back from the request
// log of the local Quarry service (tests/fakes/quarry_service.py): the catalog of the execution
// context and result reuse. The service itself does nothing with either, so only its log shows them.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>

#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;
using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

class StartQueryRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new LocalQuarryService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { DefaultIni(); }

    // Connects with the extra keys, runs one query and returns the body of the last StartQueryExecution
    // the service received (null when there was none).
    Json RunAndReadRequest(const std::string& extra) {
        Handles handles;
        const std::string text =
            std::string("DSN=QuarryTest;AuthenticationType=Warden Credentials;UID=") + LocalQuarryService::kAccessKey +
            ";PWD=" + LocalQuarryService::kSecretKey + ";EndpointOverride=" + service_->Endpoint() +
            ";StreamingEndpointOverride=" + service_->Endpoint() + ";MinQueryExecutionPollingInterval=1;" + extra;
        SQLRETURN rc = SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstState(SQL_HANDLE_DBC, handles.dbc);
        if (!SQL_SUCCEEDED(rc)) return Json(nullptr, cJSON_Delete);
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt);
        rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 7", SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstState(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(handles.dbc);

        Json log(cJSON_Parse(service_->Requests().c_str()), cJSON_Delete);
        std::string body;
        const cJSON* entry = nullptr;
        cJSON_ArrayForEach(entry, log.get()) {
            const cJSON* target = cJSON_GetObjectItemCaseSensitive(entry, "target");
            if (cJSON_IsString(target) && std::string(target->valuestring) == "CorvaneQuarry.StartQueryExecution") {
                body = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "body"));
            }
        }
        return Json(body.empty() ? nullptr : cJSON_Parse(body.c_str()), cJSON_Delete);
    }

    static LocalQuarryService* service_;
};

LocalQuarryService* StartQueryRequest::service_ = nullptr;

TEST_F(StartQueryRequest, CatalogAndResultReuseFollowTheSettings) {
    const struct {
        const char* extra;
        const char* catalog;  // QueryExecutionContext.Catalog; none when null
        int maxAge;           // ResultReuseByAgeConfiguration.MaxAgeInMinutes; no reuse member when negative
    } cases[] = {
        {"", nullptr, -1},
        {"Catalog=tavdatacatalog;", nullptr, -1},
        {"Catalog=sales_lake;", "sales_lake", -1},
        {"Catalog=;", "", -1},
        {"EnableResultReuse=1;", nullptr, 60},
        {"EnableResultReuse=1;ReusedResultMaxAgeInMinutes=15;Catalog=TAVDATACATALOG;", nullptr, 15},
        {"EnableResultReuse=1;ReusedResultMaxAgeInMinutes=5;Catalog=sales_lake;", "sales_lake", 5},
        {"EnableResultReuse=true;", nullptr, -1},
        {"EnableResultReuse=0;ReusedResultMaxAgeInMinutes=15;", nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const Json request = RunAndReadRequest(c.extra);
        ASSERT_NE(request, nullptr) << "no StartQueryExecution reached the service";
        const cJSON* context = cJSON_GetObjectItemCaseSensitive(request.get(), "QueryExecutionContext");
        ASSERT_TRUE(cJSON_IsObject(context));
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(context, "Database")), "default");
        const cJSON* catalog = cJSON_GetObjectItemCaseSensitive(context, "Catalog");
        if (c.catalog == nullptr) {
            EXPECT_EQ(catalog, nullptr) << "a Catalog was sent";
        } else {
            EXPECT_STREQ(cJSON_GetStringValue(catalog), c.catalog);
        }
        const cJSON* reuse = cJSON_GetObjectItemCaseSensitive(request.get(), "ResultReuseConfiguration");
        if (c.maxAge < 0) {
            EXPECT_EQ(reuse, nullptr);
        } else {
            const cJSON* byAge = cJSON_GetObjectItemCaseSensitive(reuse, "ResultReuseByAgeConfiguration");
            EXPECT_TRUE(cJSON_IsObject(byAge)) << "no result reuse in the request";
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(byAge, "Enabled")));
            const cJSON* age = cJSON_GetObjectItemCaseSensitive(byAge, "MaxAgeInMinutes");
            EXPECT_EQ(cJSON_IsNumber(age) ? age->valueint : -1, c.maxAge);
        }
    }
}

}  // namespace
}  // namespace quarry_e2e
