/*
 * Drives a connection handle through its attributes, its three connect kinds, disconnect and free,
 * without reaching a real service. The fixture installs factories in the driver's overrides before
 * any connect, so a connect builds a counted dummy provider and a FakeClient in place of the real
 * pair. Both write to one ConnectLog, and the tests read its counters to tell how far a connect
 * got and what a disconnect released. Refusals arrive in two ways, as a return code or as an
 * exception, and each test expects the one that its call uses.
 */
#include "odbc_handles/connection_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "sql_exception.h"
#include "statement_support.h"

namespace {

using Provider = Tav::Auth::TAVCredentialsProvider;

// Shared by the factories, the provider's deleter and each FakeClient, all by pointer or
// reference, so it has to outlive them. As a fixture member it does: TearDown frees the
// environment while the log still exists.
struct ConnectLog {
    int providersBuilt = 0;
    int providersReleased = 0;
    int clientsBuilt = 0;
    int clientsDestroyed = 0;
    bool failCheck = false;
};

// Stands in for the query-service client: connected at once, or failing
// its work-group check.
class FakeClient : public QuarryClient {
public:
    // The failure is thrown before the counter is raised, and a constructor that throws never has
    // its destructor run. A failed check therefore leaves both clientsBuilt and clientsDestroyed
    // unchanged.
    FakeClient(ConnectionSettings& settings, std::shared_ptr<Provider> provider, ConnectLog& log)
        : QuarryClient(NoServiceClients{}, settings, std::move(provider)), log_(log) {
        if (log.failCheck) {
            throw SqlException("[CorvaneQuarry][QuarryClientError]: ExceptionName: InvalidRequestException", "28000",
                               SQL_ERROR);
        }
        ++log_.clientsBuilt;
        // The settings come in by reference, so the version is written into the connection's own
        // settings and can be read there even after this client is gone.
        settings.SetEngineVersion("Quarry engine version 3");
        SetConnected(true);
    }
    ~FakeClient() override { ++log_.clientsDestroyed; }

private:
    ConnectLog& log_;
};

// ODBC passes integer attribute values in the pointer argument itself; the result is never meant
// to be dereferenced.
SQLPOINTER AsPointer(uintptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = quarry_test::NewEnvironment();
        ConnectLog* log = &log_;
        ConnectFactories factories;
        // The shared_ptr holds a null provider but still owns a control block, so its deleter runs
        // when the last owner lets go. That counts the release without needing a real provider.
        factories.buildProvider = [log](const ConnectionSettings&) {
            ++log->providersBuilt;
            return std::shared_ptr<Provider>(static_cast<Provider*>(nullptr),
                                             [log](Provider*) { ++log->providersReleased; });
        };
        factories.buildClient = [log](ConnectionSettings& settings, std::shared_ptr<Provider> provider) {
            return std::make_shared<FakeClient>(settings, std::move(provider), *log);
        };
        // The overrides belong to the driver, not to this fixture, so they have to be set before a
        // test connects and taken back in TearDown, or later tests would build fakes that write to
        // a dead log.
        Driver::Overrides().SetConnectFactories(factories);
        conn_ = env_->allocateConnection();
    }
    // The connection is not freed here on its own; it goes with its environment. Freeing comes
    // before the factories are reset and while log_ is alive, because a test may end with a client
    // and a provider still held.
    void TearDown() override {
        env_->DeallocateSelf();
        Driver::Overrides().SetConnectFactories({});
    }

    // Starts from a fresh request each time, so an output string seen afterwards comes from this
    // call alone. The request is a member because the tests read outputString after the call
    // returns.
    SQLRETURN Connect(int kind, const std::string& text, uint16_t completion = SQL_DRIVER_NOPROMPT) {
        request_ = ConnectionRequest{};
        request_.kind = static_cast<ConnectKind>(kind);
        request_.connectionString = text;
        request_.driverCompletion = completion;
        return conn_->EstablishConnection(request_);
    }
    // The return code is dropped: an attribute that cannot be read shows itself by the exception
    // that passes through here.
    AttributeValue Get(int attribute) {
        GetOdbcAttributeRequest request;
        request.attribute = attribute;
        conn_->GetConAttributes(request);
        return request.value;
    }

    ConnectLog log_;
    Environment* env_ = nullptr;
    Connection* conn_ = nullptr;
    ConnectionRequest request_;
};

// The password is in braces because it holds a semicolon, which would otherwise end the value
// after "se".
const char* kComplete = "TavRegion=us-test-1;UID=QKEYTESTID01;PWD={se;cret}";

TEST_F(ConnectionTest, NewConnectionAnswersTheDefaults) {
    // The literal suffixes matter, since they choose the type in which the value is held: 0ul for
    // the asynchronous mode, 0u for the access mode, plain 0 for the ANSI flag.
    const std::vector<std::pair<int, AttributeValue>> defaults = {
        {SQL_ATTR_ASYNC_ENABLE, 0ul}, {SQL_ATTR_ACCESS_MODE, 0u},
        {SQL_ATTR_AUTOCOMMIT, 1u},    {SQL_ATTR_LOGIN_TIMEOUT, 0u},
        {SQL_ATTR_TXN_ISOLATION, 1u}, {SQL_ATTR_CURRENT_CATALOG, std::string()},
        {SQL_ATTR_ODBC_CURSORS, 2ul}, {SQL_ATTR_QUIET_MODE, static_cast<void*>(nullptr)},
        {SQL_ATTR_PACKET_SIZE, 0u},   {SQL_ATTR_CONNECTION_TIMEOUT, 0u},
        {SQL_ATTR_ANSI_APP, 0},       {SQL_ATTR_AUTO_IPD, 1u},
        {SQL_ATTR_METADATA_ID, 0u},   {SQL_ATTR_CONNECTION_DEAD, 1u},
    };
    for (const auto& [id, value] : defaults) EXPECT_EQ(value, Get(id)) << id;
    try {
        // A statement attribute cannot be read from a connection, though SetAttributeRules shows
        // that setting it is accepted.
        Get(SQL_ATTR_CURSOR_TYPE);
        ADD_FAILURE() << "cursor type answered";
    } catch (const SqlException& e) {
        EXPECT_EQ("HY092", e.getSqlState());
    }
    // The settings already hold a default catalog while the attribute still answers an empty
    // string: the two are not the same store.
    EXPECT_EQ("TavDataCatalog", conn_->GetConnectionSettings().GetParameter("Catalog"));
}

TEST_F(ConnectionTest, SetAttributeRules) {
    // Switching autocommit off is accepted but has no effect, so the value read back stays 1.
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_AUTOCOMMIT, AsPointer(SQL_AUTOCOMMIT_OFF), 0, false));
    EXPECT_EQ(AttributeValue(1u), Get(SQL_ATTR_AUTOCOMMIT));
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_CURSOR_TYPE, AsPointer(SQL_CURSOR_FORWARD_ONLY), 0, false));
    // A notice also travels as an exception; only its return code, SQL_SUCCESS_WITH_INFO, tells it
    // from an error.
    try {
        conn_->SetConAttributes(SQL_ATTR_CURSOR_TYPE, AsPointer(SQL_CURSOR_STATIC), 0, false);
        ADD_FAILURE() << "no notice";
    } catch (const SqlException& e) {
        EXPECT_EQ("01S02", e.getSqlState());
        EXPECT_STREQ("Option value changed", e.what());
        EXPECT_EQ(SQL_SUCCESS_WITH_INFO, e.getReturnCode());
    }
    for (int unsupported : {SQL_ATTR_TRACE, SQL_ATTR_AUTO_IPD, SQL_ATTR_CONNECTION_DEAD}) {
        EXPECT_EQ(SQL_ERROR, conn_->SetConAttributes(unsupported, AsPointer(1), 0, false)) << unsupported;
    }
    // A value above 32 bits shows the stored width. 0x100000001 comes back whole from the
    // asynchronous mode, while the access mode keeps the low 32 bits, which are 1.
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_ASYNC_ENABLE, AsPointer(0x100000001ull), 0, false));
    EXPECT_EQ(AttributeValue(0x100000001ul), Get(SQL_ATTR_ASYNC_ENABLE));
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_ACCESS_MODE, AsPointer(0x100000001ull), 0, false));
    EXPECT_EQ(AttributeValue(1u), Get(SQL_ATTR_ACCESS_MODE));
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_ANSI_APP, AsPointer(1), 0, false));
    EXPECT_EQ(AttributeValue(1), Get(SQL_ATTR_ANSI_APP));

    // Current catalog: narrow, wide with SQL_NTS, wide with a byte length, null.
    const char narrow[] = "narrowcat";
    // The explicit length wins over the terminator: 6 bytes of "narrowcat" give "narrow".
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_CURRENT_CATALOG, const_cast<char*>(narrow), 6, false));
    EXPECT_EQ(AttributeValue(std::string("narrow")), Get(SQL_ATTR_CURRENT_CATALOG));
    const wchar_t wide[] = L"w\u00e9de";
    EXPECT_EQ(SQL_SUCCESS,
              conn_->SetConAttributes(SQL_ATTR_CURRENT_CATALOG, const_cast<wchar_t*>(wide), SQL_NTS, true));
    // The expected literal is split because a hex escape takes every hex digit that follows:
    // written in one piece, "\xa9de" would be read as a single escape.
    EXPECT_EQ(AttributeValue(std::string("w\xc3\xa9"
                                         "de")),
              Get(SQL_ATTR_CURRENT_CATALOG));
    // Setting the attribute also writes the Catalog setting, even before any connect.
    EXPECT_EQ(
        "w\xc3\xa9"
        "de",
        conn_->GetConnectionSettings().GetParameter("Catalog"));
    // The length counts bytes, not characters: 8 bytes are two 4-byte wide characters, the second
    // of which becomes two bytes in UTF-8.
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_CURRENT_CATALOG, const_cast<wchar_t*>(wide), 8, true));
    EXPECT_EQ(AttributeValue(std::string("w\xc3\xa9")), Get(SQL_ATTR_CURRENT_CATALOG));
    // A null pointer clears the attribute and also takes Catalog out of the settings, so the
    // default does not come back.
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_CURRENT_CATALOG, nullptr, SQL_NTS, false));
    EXPECT_EQ(AttributeValue(std::string()), Get(SQL_ATTR_CURRENT_CATALOG));
    EXPECT_TRUE(conn_->GetConnectionSettings().IsParamMissing("Catalog"));
    // A negative byte length other than SQL_NTS gives no text, however many
    // characters it would span (-12 bytes are -3 characters, SQL_NTS's value):
    // the unterminated buffer is never searched for a terminator.
    const wchar_t unterminated[3] = {L'a', L'b', L'c'};
    // Both -12 and -15 come to -3 when divided by 4, as integer division drops the remainder, and
    // -1 comes to 0. The byte length therefore has to be judged before it is turned into
    // characters.
    for (SQLINTEGER length : {-1, -4, -12, -15, -400}) {
        EXPECT_EQ(SQL_SUCCESS,
                  conn_->SetConAttributes(SQL_ATTR_CURRENT_CATALOG, const_cast<wchar_t*>(unterminated), length, true));
        EXPECT_EQ(AttributeValue(std::string()), Get(SQL_ATTR_CURRENT_CATALOG)) << length;
    }
}

TEST_F(ConnectionTest, ConnectKindsAndReleaseOnDisconnect) {
    // Kind 0: no key check before the provider and the client.
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_PACKET_SIZE, AsPointer(4096), 0, false));
    EXPECT_EQ(SQL_SUCCESS, conn_->SetConAttributes(SQL_ATTR_CURRENT_CATALOG, const_cast<char*>("x"), SQL_NTS, false));
    // The catalog in the connection string replaces the "x" set as an attribute just before.
    EXPECT_EQ(SQL_SUCCESS, Connect(0, std::string(kComplete) + ";Catalog=cat"));
    EXPECT_EQ("", request_.outputString);
    EXPECT_TRUE(conn_->IsConnected());
    EXPECT_EQ(1, log_.clientsBuilt);
    EXPECT_EQ(AttributeValue(0u), Get(SQL_ATTR_CONNECTION_DEAD));
    EXPECT_EQ(AttributeValue(std::string("cat")), Get(SQL_ATTR_CURRENT_CATALOG));
    // The string did not give this key; the connect filled in its default.
    EXPECT_EQ("auto", conn_->GetConnectionSettings().GetParameter("ResultFetcher"));
    // Login timeout, packet size and cursor library are fixed while connected.
    EXPECT_EQ(SQL_ERROR, conn_->SetConAttributes(SQL_ATTR_PACKET_SIZE, AsPointer(8192), 0, false));
    EXPECT_EQ(SQL_ERROR, conn_->SetConAttributes(SQL_ATTR_LOGIN_TIMEOUT, AsPointer(5), 0, false));
    EXPECT_EQ(SQL_ERROR, conn_->SetConAttributes(SQL_ATTR_ODBC_CURSORS, AsPointer(0), 0, false));
    EXPECT_EQ(AttributeValue(4096u), Get(SQL_ATTR_PACKET_SIZE));

    // A second connect while connected is refused and keeps the client.
    try {
        Connect(1, kComplete);
        ADD_FAILURE() << "reconnect accepted";
    } catch (const SqlException& e) {
        EXPECT_EQ("08002", e.getSqlState());
        EXPECT_STREQ("Connection name in use", e.what());
    }
    EXPECT_EQ(1, log_.clientsBuilt);
    EXPECT_EQ(0, log_.clientsDestroyed);

    void* stmtHandle = conn_->allocateStatement();
    auto descriptor = conn_->allocateDesciptor();
    void* descHandle = descriptor->GetHandle();
    // Drops the test's own reference, so that the disconnect decides the descriptor's life. Only
    // the handle value is used from here on, for the lookup.
    descriptor.reset();
    conn_->DeallocateResources();
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_STMT, stmtHandle));
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DESC, descHandle));
    EXPECT_EQ(1, log_.clientsDestroyed);
    EXPECT_EQ(1, log_.providersReleased);
    EXPECT_EQ(AttributeValue(1u), Get(SQL_ATTR_CONNECTION_DEAD));
    EXPECT_EQ(AttributeValue(4096u), Get(SQL_ATTR_PACKET_SIZE));  // attributes survive
    // A disconnect empties the parameters but keeps the attributes and the engine version.
    EXPECT_TRUE(conn_->GetConnectionSettings().GetParameters().empty());
    EXPECT_EQ("Quarry engine version 3", conn_->GetConnectionSettings().GetEngineVersion());
    conn_->DeallocateResources();  // disconnect in any state

    // Kind 1: the output string parses back to the connection's settings.
    EXPECT_EQ(SQL_SUCCESS, Connect(1, std::string(kComplete) + ";Odd={a}}b;c=d};Sp={ x }"));
    EXPECT_EQ(conn_->GetConnectionSettings().GetParameters(), CreateAttrFromString(request_.outputString));
    EXPECT_EQ("a}b;c=d", conn_->GetConnectionSettings().GetParameter("Odd"));
}

TEST_F(ConnectionTest, FreeingAConnectedConnectionReleasesEverything) {
    ASSERT_EQ(SQL_SUCCESS, Connect(0, kComplete));
    void* statement = conn_->allocateStatement();
    // Taken beforehand, because the connection must not be used once DeallocateSelf has run.
    void* handle = conn_->GetHandle();
    conn_->DeallocateSelf();
    conn_ = nullptr;
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_DBC, handle));
    EXPECT_FALSE(Driver::instance().IsRegistered(SQL_HANDLE_STMT, statement));
    EXPECT_EQ(1, log_.clientsDestroyed);
    EXPECT_EQ(1, log_.providersReleased);
}

TEST_F(ConnectionTest, DriverConnectNeverPrompts) {
    struct Case {
        uint16_t completion;
        const char* text;
        SQLRETURN rc;
    };
    // In turn: a prompt is asked for although nothing is missing, the region is missing, the
    // password is missing, and at last a complete string that needs no prompt.
    const Case cases[] = {
        {SQL_DRIVER_PROMPT, kComplete, SQL_ERROR},
        {SQL_DRIVER_COMPLETE, "UID=u;PWD=p", SQL_ERROR},
        {SQL_DRIVER_COMPLETE_REQUIRED, "TavRegion=r;UID=u", SQL_ERROR},
        {SQL_DRIVER_COMPLETE, kComplete, SQL_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.completion);
        // Starts each case disconnected and without the keys of the case before, so that a key
        // left out of the text is really missing.
        conn_->DeallocateResources();
        EXPECT_EQ(c.rc, Connect(1, c.text, c.completion));
        EXPECT_EQ(c.rc == SQL_SUCCESS, conn_->IsConnected());
        if (c.rc != SQL_SUCCESS) {
            EXPECT_EQ("", request_.outputString);
        }
    }
    // One client for four cases: the three refusals never reached the client factory.
    EXPECT_EQ(1, log_.clientsBuilt);
}

TEST_F(ConnectionTest, BrowseConnectGathersKeysUntilComplete) {
    EXPECT_EQ(SQL_NEED_DATA, Connect(2, "AuthenticationType=JWT_TIP;TavRegion=r"));
    // A result of 0 means that the output begins with this text. The region is asked for again
    // although this call supplied it.
    EXPECT_EQ(0u, request_.outputString.find("TavRegion:TavRegion=?;web_identity_token:web_identity_token=?;"));
    EXPECT_EQ(0, log_.providersBuilt);
    // The default type comes back through the defaults of the next call.
    EXPECT_EQ(SQL_NEED_DATA, Connect(2, "UID=u"));
    // The asterisk marks the first optional key, so the required ones come before it.
    EXPECT_EQ(0u, request_.outputString.find("TavRegion:TavRegion=?;UID:UID=?;PWD:PWD=?;*ResultFetcher"));
    EXPECT_EQ(SQL_SUCCESS, Connect(2, "PWD=p"));  // region and UID kept from earlier calls
    EXPECT_TRUE(conn_->IsConnected());
    EXPECT_NE(std::string::npos, request_.outputString.find("TavRegion=r;")) << request_.outputString;
}

TEST_F(ConnectionTest, FailedConnectsLeaveNoClient) {
    // Malformed string: the settings stay as they were.
    EXPECT_THROW(Connect(0, "TavRegion=r;PWD={x"), std::runtime_error);
    EXPECT_TRUE(conn_->GetConnectionSettings().IsParamMissing("TavRegion"));

    // A time-out that does not fit fails the connect naming the key.
    try {
        // 4294967297 is 2^32 + 1, which would wrap to a time-out of 1 if it were cut to 32 bits.
        Connect(1, std::string(kComplete) + ";RequestTimeout=4294967297");
        ADD_FAILURE() << "connected";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("RequestTimeout")) << e.what();
    }
    EXPECT_EQ(0, log_.providersBuilt);

    // The work-group check fails: "28000", no client, the provider stays.
    conn_->DeallocateResources();
    log_.failCheck = true;
    try {
        Connect(1, kComplete);
        ADD_FAILURE() << "connected";
    } catch (const SqlException& e) {
        EXPECT_EQ("28000", e.getSqlState());
    }
    EXPECT_FALSE(conn_->IsConnected());
    EXPECT_EQ(nullptr, conn_->GetClient());
    // The provider is built before the client, so it outlives the failed check and is released
    // only by the disconnect below.
    EXPECT_EQ(1, log_.providersBuilt);
    EXPECT_EQ(0, log_.providersReleased);
    conn_->DeallocateResources();
    EXPECT_EQ(1, log_.providersReleased);

    // The driver's own factories: the region check of the client.
    Driver::Overrides().SetConnectFactories({});
    try {
        Connect(1, "UID=u;PWD=p");
        ADD_FAILURE() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Required connection parameter is missing: TavRegion", e.what());
    }
    try {
        // Kind 0 makes no key check of its own, so the missing login_url is reported from further
        // down, once the driver's own factories are back.
        Connect(0, "TavRegion=r;AuthenticationType=BrowserSAML");
        ADD_FAILURE() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Required connection parameter is missing: login_url", e.what());
    }
}

TEST_F(ConnectionTest, InformationAnswersReadTheConnectionSettings) {
    ASSERT_EQ(SQL_SUCCESS, Connect(1, std::string(kComplete) + ";DSN=NoSuchSource;Catalog=sales"));
    GetGeneralInfoRequest request;
    request.infoType = SQL_DATA_SOURCE_NAME;
    ASSERT_EQ(SQL_SUCCESS, conn_->RetrieveInformation(request));
    EXPECT_EQ(InfoValue(std::string("NoSuchSource")), request.value);
    request.infoType = SQL_DATABASE_NAME;
    ASSERT_EQ(SQL_SUCCESS, conn_->RetrieveInformation(request));
    EXPECT_EQ(InfoValue(std::string("sales")), request.value);
    request.infoType = 65000;
    // An unknown information type is answered with a return code, not with an exception.
    EXPECT_EQ(SQL_ERROR, conn_->RetrieveInformation(request));
}

TEST_F(ConnectionTest, DisconnectAndAllocationOnTwoThreads) {
    ASSERT_EQ(SQL_SUCCESS, Connect(0, kComplete));
    std::atomic<bool> stop{false};
    // Each allocation is refused (08003) once a disconnect has begun and
    // until the next connect; none outlives the disconnects.
    std::thread allocator([&] {
        while (!stop.load()) {
            for (int kind = 0; kind < 2; ++kind) {
                try {
                    if (kind == 0) {
                        conn_->allocateStatement();
                    } else {
                        conn_->allocateDesciptor();
                    }
                } catch (const SqlException& e) {
                    // Caught inside the thread, because an exception that left the thread function
                    // would end the process.
                    EXPECT_EQ("08003", e.getSqlState());
                }
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        conn_->DeallocateResources();
        // Reconnects at i = 9, 19, 29, 39 and 49, so that allocations meet both open and closed
        // connections. The last pass leaves the connection open.
        if (i % 10 == 9) {
            ASSERT_EQ(SQL_SUCCESS, Connect(0, kComplete));
        }
    }
    stop.store(true);
    // Joined before the last disconnect, so nothing can be allocated after it.
    allocator.join();
    conn_->DeallocateResources();
    EXPECT_FALSE(conn_->IsConnected());
}

}  // namespace
