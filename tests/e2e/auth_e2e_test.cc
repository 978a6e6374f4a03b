// Connecting through iODBC with each plain authentication type against the local Quarry service,
// which accepts only the keys (and session token) it was started with: fixed keys with and without a
// session token, the default chain from the environment and from the shared credentials file, the
// instance profile from a local metadata service, and profiles with static keys or a role assumed
// at the local token service. A refused signature fails the connect with 28000. Each test runs with the
// SDK's log in the driver log and ends with a scan of the log files for every key and token it used.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log_secrets_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "scripted_e2e_support.h"
#include "support/cask_fake.h"
#include "support/fake_process.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;

// The password of the loopback proxy (ProxyPWD).
constexpr const char* kProxyPassword = "proxy/pass-7";

class AuthConnect : public ::testing::Test {
protected:
    void SetUp() override {
        DefaultIni();
        sdkLog_ = std::make_unique<SdkLogInDriverLog>();
        char dir[] = "/tmp/quarry-auth-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Nothing of the developer's own setup takes part, and nothing asks a real metadata service.
        setenv("TAV_CONFIG_FILE", (dir_ + "/config").c_str(), 1);
        setenv("TAV_SHARED_CREDENTIALS_FILE", (dir_ + "/credentials").c_str(), 1);
        setenv("TAV_DROVER_METADATA_DISABLED", "true", 1);
        unsetenv("TAV_ACCESS_KEY_ID");
        unsetenv("TAV_SECRET_ACCESS_KEY");
        unsetenv("TAV_SESSION_TOKEN");
        unsetenv("TAV_PROFILE");
    }
    void TearDown() override {
        for (const char* name :
             {"TAV_CONFIG_FILE", "TAV_SHARED_CREDENTIALS_FILE", "TAV_DROVER_METADATA_DISABLED", "TAV_ACCESS_KEY_ID",
              "TAV_SECRET_ACCESS_KEY", "TAV_DROVER_METADATA_SERVICE_ENDPOINT"}) {
            unsetenv(name);
        }
        unlink((dir_ + "/config").c_str());
        unlink((dir_ + "/credentials").c_str());
        rmdir(dir_.c_str());
        // The secret keys and session tokens of the services and of what the metadata and token
        // services issued.
        ExpectNoSecretsInLogs({{LocalQuarryService::kSecretKey, "session-token-1", "meta/secret", "meta-token",
                                "metadata-session-1", "secret/AssumeRole", "token&AssumeRole", kProxyPassword},
                               {}});
        sdkLog_.reset();
    }
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

    // The connect's return code and, on failure, the first SQLSTATE.
    static std::pair<SQLRETURN, std::string> Connect(const std::string& endpoint, const std::string& keys) {
        Handles handles;
        const std::string text =
            "DSN=QuarryTest;EndpointOverride=" + endpoint + ";StreamingEndpointOverride=" + endpoint + ";" + keys;
        const SQLRETURN rc = SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                              nullptr, SQL_DRIVER_NOPROMPT);
        std::string state = SQL_SUCCEEDED(rc) ? "" : FirstState(SQL_HANDLE_DBC, handles.dbc);
        if (SQL_SUCCEEDED(rc)) SQLDisconnect(handles.dbc);
        return {rc, state};
    }

    std::string dir_;
    std::unique_ptr<SdkLogInDriverLog> sdkLog_;
};

const std::pair<SQLRETURN, std::string> kConnected{SQL_SUCCESS, ""};
const std::pair<SQLRETURN, std::string> kRefused{SQL_ERROR, "28000"};

TEST_F(AuthConnect, FixedKeysWithAndWithoutSessionToken) {
    LocalQuarryService plain;
    const std::string keys = std::string("AuthenticationType=Warden Credentials;UID=") + LocalQuarryService::kAccessKey;
    EXPECT_EQ(Connect(plain.Endpoint(), keys + ";PWD=" + LocalQuarryService::kSecretKey), kConnected);
    EXPECT_EQ(Connect(plain.Endpoint(), keys + ";PWD=wrong"), kRefused);

    LocalQuarryService withToken({"--session-token", "session-token-1"});
    EXPECT_EQ(Connect(withToken.Endpoint(),
                      keys + ";PWD=" + LocalQuarryService::kSecretKey + ";SessionToken=session-token-1"),
              kConnected);
    EXPECT_EQ(Connect(withToken.Endpoint(), keys + ";PWD=" + LocalQuarryService::kSecretKey), kRefused);
}

TEST_F(AuthConnect, DefaultChainFromTheEnvironmentThenTheSharedFile) {
    LocalQuarryService service;
    setenv("TAV_ACCESS_KEY_ID", LocalQuarryService::kAccessKey, 1);
    setenv("TAV_SECRET_ACCESS_KEY", LocalQuarryService::kSecretKey, 1);
    EXPECT_EQ(Connect(service.Endpoint(), "AuthenticationType=Default Credentials"), kConnected);
    unsetenv("TAV_ACCESS_KEY_ID");
    unsetenv("TAV_SECRET_ACCESS_KEY");
    Write("credentials", std::string("[default]\ntav_access_key_id=") + LocalQuarryService::kAccessKey +
                             "\ntav_secret_access_key=" + LocalQuarryService::kSecretKey + "\n");
    EXPECT_EQ(Connect(service.Endpoint(), "AuthenticationType=Default Credentials"), kConnected);
    Write("credentials", std::string("[default]\ntav_access_key_id=") + LocalQuarryService::kAccessKey +
                             "\ntav_secret_access_key=wrong\n");
    EXPECT_EQ(Connect(service.Endpoint(), "AuthenticationType=Default Credentials"), kRefused);
}

TEST_F(AuthConnect, InstanceProfileFromTheMetadataService) {
    quarry_test::FakeProcess metadata({QUARRY_FAKES_DIR "/metadata_service.py", "--access-key", "QTMPMETA",
                                       "--secret-key", "meta/secret", "--token", "meta-token"});
    LocalQuarryService service(
        {"--access-key", "QTMPMETA", "--secret-key", "meta/secret", "--session-token", "meta-token"});
    setenv("TAV_DROVER_METADATA_SERVICE_ENDPOINT", metadata.Endpoint().c_str(), 1);
    unsetenv("TAV_DROVER_METADATA_DISABLED");
    EXPECT_EQ(Connect(service.Endpoint(), "AuthenticationType=Instance Profile"), kConnected);
}

TEST_F(AuthConnect, ProfilesWithStaticKeysOrARoleAssumedAtTheTokenService) {
    quarry_test::FakeProcess pylon({QUARRY_FAKES_DIR "/pylon_service.py", "--access-key",
                                    LocalQuarryService::kAccessKey, "--secret-key", LocalQuarryService::kSecretKey});
    LocalQuarryService base;
    LocalQuarryService assumed(
        {"--access-key", "QTMPASSUMEROLE", "--secret-key", "secret/AssumeRole", "--session-token", "token&AssumeRole"});
    Write("credentials", std::string("[base]\ntav_access_key_id=") + LocalQuarryService::kAccessKey +
                             "\ntav_secret_access_key=" + LocalQuarryService::kSecretKey +
                             "\n[stale]\ntav_access_key_id=" + LocalQuarryService::kAccessKey +
                             "\ntav_secret_access_key=wrong\n");
    Write("config", "[profile reader]\nrole_locus=locus:role/reader\nsource_profile=base\n");
    const std::string keys =
        "AuthenticationType=Warden Profile;PylonEndpointOverride=" + pylon.Endpoint() + ";TavProfile=";
    EXPECT_EQ(Connect(base.Endpoint(), keys + "base"), kConnected);
    EXPECT_EQ(Connect(base.Endpoint(), keys + "stale"), kRefused);
    EXPECT_EQ(Connect(assumed.Endpoint(), keys + "reader"), kConnected);
    EXPECT_NE(pylon.Get("/__requests").find("Action=AssumeRole&RoleLocus=locus%3Arole%2Freader"), std::string::npos);
}

// The whole text of the handle's first diagnostic record, read into a buffer that holds it.
Diag WholeRecord(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {0};
    std::vector<SQLCHAR> message(16384);
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, 1, state, &native, message.data(),
                                       static_cast<SQLSMALLINT>(message.size()), &length);
    EXPECT_EQ(rc, SQL_SUCCESS) << "no whole first record";
    return {reinterpret_cast<char*>(state), reinterpret_cast<char*>(message.data())};
}

// A query the local service fails with `message` (its text in hexadecimal, so that the query's own
// text does not hold it).
std::string FailWith(const std::string& message) {
    std::string query = "FAIL MESSAGE ";
    for (const unsigned char c : message) {
        static const char kDigits[] = "0123456789ABCDEF";
        query += kDigits[c >> 4];
        query += kDigits[c & 15];
    }
    return query;
}

// A service's refusal may repeat a secret: the stand-in's refusal of a signature quotes the canonical
// request with every signed header, the session token's among them, and a query may fail with a
// message that names the secret key. The application's record shows such a secret as stars, and the
// log at TRACE (TearDown's scan: the record's line, the thrown exception's, the SDK's) holds it
// nowhere: a token of the connection string, and one that a sign-in obtained (a profile's role
// assumed at the token service).
TEST_F(AuthConnect, RefusalsThatRepeatASecretShowItAsStars) {
    quarry_test::FakeProcess pylon({QUARRY_FAKES_DIR "/pylon_service.py", "--access-key",
                                    LocalQuarryService::kAccessKey, "--secret-key", LocalQuarryService::kSecretKey});
    Write("credentials", std::string("[base]\ntav_access_key_id=") + LocalQuarryService::kAccessKey +
                             "\ntav_secret_access_key=" + LocalQuarryService::kSecretKey + "\n");
    Write("config", "[profile reader]\nrole_locus=locus:role/reader\nsource_profile=base\n");
    const struct {
        std::vector<std::string> service;  // a service that takes the token and refuses the signature
        std::string keys;
        const char* token;
    } refusals[] = {
        {{"--session-token", "session-token-1"},
         std::string("AuthenticationType=Warden Credentials;UID=") + LocalQuarryService::kAccessKey +
             ";PWD=wrong/secret;SessionToken=session-token-1",
         "session-token-1"},
        {{"--access-key", "QTMPASSUMEROLE", "--secret-key", "not/the/issued/one", "--session-token",
          "token&AssumeRole"},
         "AuthenticationType=Warden Profile;TavProfile=reader;PylonEndpointOverride=" + pylon.Endpoint(),
         "token&AssumeRole"},
    };
    for (const auto& refusal : refusals) {
        LocalQuarryService refusing(refusal.service);
        Handles handles;
        const std::string text = "DSN=QuarryTest;EndpointOverride=" + refusing.Endpoint() + ";" + refusal.keys;
        ASSERT_EQ(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                   SQL_DRIVER_NOPROMPT),
                  SQL_ERROR);
        const Diag record = WholeRecord(SQL_HANDLE_DBC, handles.dbc);
        EXPECT_EQ(record.state, "28000");
        EXPECT_NE(record.message.find("signature mismatch"), std::string::npos) << record.message;
        EXPECT_NE(record.message.find("x-crv-security-token:****\n"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(refusal.token), std::string::npos) << record.message;
    }

    LocalQuarryService service;
    Handles handles;
    const std::string text = "DSN=QuarryTest;EndpointOverride=" + service.Endpoint() +
                             ";StreamingEndpointOverride=" + service.Endpoint() +
                             ";MinQueryExecutionPollingInterval=1;AuthenticationType=Warden Credentials;UID=" +
                             LocalQuarryService::kAccessKey + ";PWD=" + LocalQuarryService::kSecretKey;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT)))
        << FirstRecord(SQL_HANDLE_DBC, handles.dbc);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
    const std::string query = FailWith(std::string("The key ") + LocalQuarryService::kSecretKey + " may not read this");
    EXPECT_EQ(SQLExecDirect(stmt, (SQLCHAR*)query.c_str(), SQL_NTS), SQL_ERROR);
    const Diag record = WholeRecord(SQL_HANDLE_STMT, stmt);
    EXPECT_EQ(record.state, "HY000");
    EXPECT_NE(record.message.find("The key **** may not read this"), std::string::npos) << record.message;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(handles.dbc);
}

// A refusal that reaches the driver in several reads: the local service writes each reply that
// repeats a secret in parts cut in the middle of the secret, each part 300 ms after the one before,
// so that libcurl hands the SDK's trace (TRACE, UseTavLogger=1) the body read by read. The body's
// line is written once the body has ended, whole, so that each secret in it is starred and no part
// of one stands in any line: the session token a signature's refusal quotes, and the secret key and
// the client secret a query's failure repeats; over http and over TLS, where libcurl's notes on
// each TLS record come between the reads of one body.
TEST_F(AuthConnect, ASecretInARefusalReadInPartsLeavesNoPartOfItInTheLog) {
    const std::string key = "k3y/f0r+the-s1gner";
    const std::string token = "tok3n-0f-the-sessi0n";
    const std::string clientSecret = "cl1ent/s3cret-v4lue";
    const quarry_test::TempDir folder;
    const quarry_test::TestCertificate tls = quarry_test::MakeTestCertificate(folder.Path());
    for (const bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "https" : "http");
        std::vector<std::string> args = {"--secret-key", key,   "--session-token", token,        "--late-half", key,
                                         "--late-half",  token, "--late-half",     clientSecret, "--late-ms",   "300"};
        if (overTls) args.insert(args.end(), {"--tls-cert", tls.certificate, "--tls-key", tls.key});
        LocalQuarryService service(args);
        const std::string keys = "DSN=QuarryTest;EndpointOverride=" + service.Endpoint() +
                                 ";StreamingEndpointOverride=" + service.Endpoint() +
                                 ";MinQueryExecutionPollingInterval=1;TrustedCerts=" + tls.trusted +
                                 ";AuthenticationType=Warden Credentials;UID=" + LocalQuarryService::kAccessKey +
                                 ";client_secret=" + clientSecret + ";SessionToken=" + token + ";PWD=";
        {
            Handles handles;
            const std::string text = keys + "wrong/secret";
            ASSERT_EQ(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                       SQL_DRIVER_NOPROMPT),
                      SQL_ERROR);
            const Diag record = WholeRecord(SQL_HANDLE_DBC, handles.dbc);
            EXPECT_NE(record.message.find("x-crv-security-token:****\n"), std::string::npos) << record.message;
        }
        Handles handles;
        const std::string text = keys + key;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                                   nullptr, SQL_DRIVER_NOPROMPT)))
            << FirstRecord(SQL_HANDLE_DBC, handles.dbc);
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
        std::string hex;
        for (const unsigned char c : "refused: key " + key + ", client secret " + clientSecret) {
            static const char kDigits[] = "0123456789ABCDEF";
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        const std::string query = "FAIL MESSAGE " + hex;
        EXPECT_EQ(SQLExecDirect(stmt, (SQLCHAR*)query.c_str(), SQL_NTS), SQL_ERROR);
        const Diag record = WholeRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_NE(record.message.find("refused: key ****, client secret ****"), std::string::npos) << record.message;
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(handles.dbc);
    }
    // Each secret whole, and each of the two halves the service cut it into.
    LogSecrets secrets;
    for (const std::string& secret : {key, token, clientSecret}) {
        secrets.values.insert(secrets.values.end(),
                              {secret, secret.substr(0, secret.size() / 2), secret.substr(secret.size() / 2)});
    }
    ExpectNoSecretsInLogs(secrets);
    // The bodies were traced: the refusals' lines hold the stars.
    const std::vector<std::string> lines = ReadLogLines(DefaultIni().LogDir());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("(DataIn) ") != std::string::npos &&
               line.find("refused: key ****, client secret ****") != std::string::npos;
    })) << "no traced body of the query's failure";
}

// A reply's header that repeats a secret key beyond ASCII, as a header carries it, in Latin-1: the
// SDK's line of the refusal at ERROR lists every header of the reply, and the log escapes the lone
// byte that "é" is in Latin-1; the key is starred before that, so no part of it is in any line.
TEST_F(AuthConnect, AHeaderThatRepeatsASecretInLatin1IsStarred) {
    const std::string key = "rd20/SK+Kq=x&<\xc3\xa9>9zz";
    const std::string latin1 = "rd20/SK+Kq=x&<\xe9>9zz";
    const std::string fixtures = dir_ + "/fixtures.json";
    std::ofstream(fixtures) << R"({"CorvaneQuarry.GetWorkGroup": [{"status": 400, "headers": {"x-echo": "key )"
                               "rd20/SK+Kq=x&<\u00e9>9zz\"},"
                               R"( "body": {"__type": "InvalidRequestException", "message": "refused"}}]})";
    LocalQuarryService service({"--secret-key", key, "--fixtures", fixtures});
    Handles handles;
    const std::wstring text =
        Wide("DSN=QuarryTest;EndpointOverride=" + service.Endpoint() +
             ";AuthenticationType=Warden Credentials;UID=" + LocalQuarryService::kAccessKey + ";PWD=") +
        L"rd20/SK+Kq=x&<\u00e9>9zz";
    EXPECT_EQ(SQLDriverConnectW(handles.dbc, nullptr, (SQLWCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
    unlink(fixtures.c_str());
    const std::vector<std::string> lines = ReadLogLines(DefaultIni().LogDir());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("[ERROR]", 0) == 0 && line.find("x-echo : key ****") != std::string::npos;
    })) << "no line at ERROR with the reply's headers";
    ExpectNoSecretsInLogs({{key, latin1, "rd20/SK+Kq=x&<\\xe9>9zz", "rd20/SK+Kq=x&<"}, {}});
}

// `text` as a JSON string's inside: quotes and backslashes escaped (the texts hold no other byte
// that needs it).
std::string JsonText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Writes `fixtures` so that the local service answers the connect's work-group check with a refusal
// of status 400 whose body is `body`, as written.
void RefuseTheConnectWith(const std::string& fixtures, const std::string& body) {
    std::ofstream(fixtures, std::ios::trunc)
        << R"({"CorvaneQuarry.GetWorkGroup": [{"status": 400, "raw_body": ")" << JsonText(body) << "\"}]}";
}

// Connects to `service` with the fixed keys `keys` (after UID), which it refuses: the record.
Diag RefusedConnect(const LocalQuarryService& service, const std::wstring& keys) {
    Handles handles;
    const std::wstring text =
        Wide("DSN=QuarryTest;EndpointOverride=" + service.Endpoint() +
             ";AuthenticationType=Warden Credentials;UID=" + LocalQuarryService::kAccessKey + ";") +
        keys;
    EXPECT_EQ(SQLDriverConnectW(handles.dbc, nullptr, (SQLWCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
    return WholeRecord(SQL_HANDLE_DBC, handles.dbc);
}

// A form of a secret, and the two halves it may be cut into, to look for in the log.
void LookFor(LogSecrets& secrets, const std::string& form, size_t half) {
    secrets.values.insert(secrets.values.end(), {form, form.substr(0, half), form.substr(half)});
}

// A secret in a refusal's body in the forms the SDK's trace (TRACE, UseTavLogger=1) shows as the
// peer wrote them, each a case of its own: across the trace's cut of a body after 98,304 bytes, its
// first half the last bytes kept, after a session token repeated so often that the body's line,
// starred, is short enough to be written whole; spelled in JSON as three encoders do ('/' escaped
// with "\u00e9", upper-case "\u00E9", "<", ">" and "&" as the escapes of an HTML-safe encoder); and a
// session token beyond ASCII as the stand-in (a Python HTTP server) reads its header, each byte a
// Latin-1 character, and quotes it in its refusal of the signature. No piece of any is in any line,
// each half of each form looked for too, and each record shows stars.
TEST_F(AuthConnect, NoPieceOfASecretCutSpelledInJsonOrReadAsLatin1IsInTheLog) {
    const std::string fixtures = dir_ + "/fixtures.json";
    const auto refusedWith = [&fixtures](const std::string& body) { RefuseTheConnectWith(fixtures, body); };
    const auto connect = RefusedConnect;
    LogSecrets secrets;
    const auto lookFor = [&secrets](const std::string& form, size_t half) { LookFor(secrets, form, half); };
    {
        SCOPED_TRACE("a secret key across the cut of the body's trace");
        const std::string key = "rd21/SK+Kq=ZYX9-vwu7";
        const std::string token(390, 'P');
        const std::string head = R"({"__type": "InvalidRequestException", "message": "refused: )";
        // The key's first half ends the bytes kept: the token repeated, a filler, the token again.
        const size_t before = 98304 - key.size() / 2 - head.size() - token.size();
        std::string body = head;
        for (size_t i = 0; i < before / (token.size() + 1); ++i) body += token + " ";
        body.resize(head.size() + before, '.');
        body += token + key + ", with the session token " + token + "\"}";
        ASSERT_EQ(body.compare(98304 - key.size() / 2, key.size(), key), 0);
        refusedWith(body);
        LocalQuarryService service({"--secret-key", key, "--session-token", token, "--fixtures", fixtures});
        const Diag record = connect(service, Wide("PWD=" + key + ";SessionToken=" + token));
        EXPECT_NE(record.message.find("refused: ****"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("PPPP"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("rd21"), std::string::npos) << record.message;
        lookFor(key, key.size() / 2);
        secrets.values.push_back("PPPPPPPP");
        const std::vector<std::string> lines = ReadLogLines(DefaultIni().LogDir());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&body](const std::string& line) {
            return line.find("(DataIn) " + std::to_string(body.size()) + " bytes, the first ") != std::string::npos;
        })) << "no traced body cut after its first bytes";
    }
    {
        SCOPED_TRACE("a secret key in the spellings of three JSON encoders");
        const std::string spellings[] = {R"(rd22\/SK+Kq=x&<\u00e9>9zz)", R"(rd22/SK+Kq=x&<\u00E9>9zz)",
                                         R"(rd22/SK+Kq=x\u0026\u003c\u00e9\u003e9zz)"};
        refusedWith(R"({"__type": "InvalidRequestException", "message": "refused: )" + spellings[0] + ", " +
                    spellings[1] + ", " + spellings[2] + "\"}");
        const std::string key = "rd22/SK+Kq=x&<\xc3\xa9>9zz";
        LocalQuarryService service({"--secret-key", key, "--fixtures", fixtures});
        const Diag record = connect(service, L"PWD=rd22/SK+Kq=x&<\u00e9>9zz");
        EXPECT_NE(record.message.find("refused: ****, ****, ****"), std::string::npos) << record.message;
        lookFor(key, 10);
        for (const std::string& spelling : spellings) lookFor(spelling, spelling.size() / 2);
    }
    {
        SCOPED_TRACE("a session token beyond ASCII read as Latin-1");
        const std::string read = "Geheimnis_\xc3\x83\xc2\xa4\xc3\x83\xc2\xb6\xc3\x83\xc2\xbc_2026";  // "äöü"'s bytes
        LocalQuarryService service({"--session-token", read});
        const Diag record = connect(service, Wide(std::string("PWD=") + LocalQuarryService::kSecretKey) +
                                                 L"x;SessionToken=Geheimnis_\u00e4\u00f6\u00fc_2026");
        EXPECT_EQ(record.state, "28000");
        EXPECT_NE(record.message.find("x-crv-security-token:****\n"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("Geheimnis"), std::string::npos) << record.message;
        secrets.values.insert(secrets.values.end(),
                              {"Geheimnis", "\xc3\xb6\xc3\xbc_2026", "\xc3\x83\xc2\xb6\xc3\x83\xc2\xbc_2026",
                               R"(\u00c3\u00b6\u00c3\u00bc_2026)", R"(\u00b6\u00c3\u00bc_2026)"});
    }
    unlink(fixtures.c_str());
    ExpectNoSecretsInLogs(secrets);
}

// A secret in the forms an XML writer and a percent-encoder give it, through the SDK's trace (TRACE,
// UseTavLogger=1), each a case of its own: the object store's refusal of a result file's read that
// writes the secret key as XML character references, every character decimal, every one hex, and
// only its punctuation hex with upper-case digits, as an XML writer whose output is ASCII may (the
// record shows stars too: the SDK's XML reader decoded them); and a refusal that repeats a key
// percent-encoded as Python's encoder does by default, '/' kept, with upper- and lower-case digits.
// No piece of any is in any line, each half of each form looked for too.
TEST_F(AuthConnect, NoPieceOfASecretWrittenAsXmlReferencesOrPercentEncodedIsInTheLog) {
    LogSecrets secrets;
    {
        SCOPED_TRACE("the secret key as XML references in the object store's refusal");
        const std::string key = LocalQuarryService::kSecretKey;  // the store's too
        std::string decimal;
        std::string hex;
        for (const char c : key) {
            decimal += "&#" + std::to_string(static_cast<int>(c)) + ";";
            char reference[8];
            std::snprintf(reference, sizeof reference, "&#x%x;", static_cast<unsigned>(c));
            hex += reference;
        }
        const std::string spellings[] = {decimal, hex, "quarry&#x2F;test&#x2B;secret"};
        quarry_test::CaskFake store(QUARRY_FAKES_DIR "/cask_service.py");
        store.Fail(
            R"({"bucket": "denied", "operation": "GetObject", "status": 403, "code": "AccessDenied", "message_xml": "refused: )" +
            spellings[0] + ", " + spellings[1] + ", " + spellings[2] + "\"}");
        LocalQuarryService service({"--cask-control", store.Endpoint()});
        Handles handles;
        const std::string text =
            ServiceConnectionString(service.Endpoint(), store.Endpoint(), "Cask", "cask://denied/prefix");
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                                   nullptr, SQL_DRIVER_NOPROMPT)))
            << FirstRecord(SQL_HANDLE_DBC, handles.dbc);
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(stmt, (SQLCHAR*)"SELECT ROWS 3 COLS 2", SQL_NTS), SQL_ERROR);
        const Diag record = WholeRecord(SQL_HANDLE_STMT, stmt);
        EXPECT_NE(record.message.find("refused: ****, ****, ****"), std::string::npos) << record.message;
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(handles.dbc);
        const std::vector<std::string> lines = ReadLogLines(DefaultIni().LogDir());
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("(DataIn) ") != std::string::npos &&
                   line.find("<Message>refused: ****, ****, ****</Message>") != std::string::npos;
        })) << "no traced body of the store's refusal";
        LookFor(secrets, key, key.size() / 2);
        for (const std::string& spelling : spellings) LookFor(secrets, spelling, spelling.size() / 2);
    }
    {
        SCOPED_TRACE("a secret key percent-encoded with '/' kept");
        const std::string spellings[] = {"rd25/SK%2BKq%3Dx%26%3C%C3%A9%3E9zz", "rd25/SK%2bKq%3dx%26%3c%c3%a9%3e9zz"};
        const std::string fixtures = dir_ + "/fixtures.json";
        RefuseTheConnectWith(fixtures, R"({"__type": "InvalidRequestException", "message": "refused: )" + spellings[0] +
                                           ", " + spellings[1] + "\"}");
        const std::string key = "rd25/SK+Kq=x&<\xc3\xa9>9zz";
        LocalQuarryService service({"--secret-key", key, "--fixtures", fixtures});
        const Diag record = RefusedConnect(service, L"PWD=rd25/SK+Kq=x&<\u00e9>9zz");
        EXPECT_NE(record.message.find("refused: ****, ****"), std::string::npos) << record.message;
        unlink(fixtures.c_str());
        LookFor(secrets, key, 10);
        for (const std::string& spelling : spellings) LookFor(secrets, spelling, spelling.size() / 2);
    }
    ExpectNoSecretsInLogs(secrets);
}

// A refusal that repeats a secret key and a session token percent-encoded as a path's or a URI's
// encoder writes them, '+' kept (with the other sub-delimiters) and '/' encoded, upper- and lower-case
// digits, beside a form's '+' for a blank: the record shows stars, and no piece of either is in any
// line of the log at TRACE, the SDK's lines among them, each half of each form looked for too.
TEST_F(AuthConnect, NoPieceOfASecretPercentEncodedWithPlusKeptIsInTheLog) {
    const std::string key = "rd23/SK+Kq=x&<\xc3\xa9>9zzW";
    const std::string token = "Fq+Ses/Tok+2026==";
    const std::string spellings[] = {"rd23%2FSK+Kq=x&%3C%C3%A9%3E9zzW", "rd23%2fSK+Kq=x&%3c%c3%a9%3e9zzW",
                                     "Fq+Ses%2FTok+2026=="};
    const std::string fixtures = dir_ + "/fixtures.json";
    RefuseTheConnectWith(fixtures, R"({"__type": "InvalidRequestException", "message": "refused: )" + spellings[0] +
                                       ", " + spellings[1] + ", token=" + spellings[2] + "&note=open+sesame\"}");
    LocalQuarryService service({"--secret-key", key, "--session-token", token, "--fixtures", fixtures});
    const Diag record = RefusedConnect(service, L"PWD=rd23/SK+Kq=x&<\u00e9>9zzW;SessionToken=" + Wide(token));
    EXPECT_NE(record.message.find("refused: ****, ****, token=****&note=open+sesame"), std::string::npos)
        << record.message;
    unlink(fixtures.c_str());
    LogSecrets secrets;
    LookFor(secrets, key, 10);
    LookFor(secrets, token, 8);
    for (const std::string& spelling : spellings) LookFor(secrets, spelling, spelling.size() / 2);
    ExpectNoSecretsInLogs(secrets);
}

// With static keys the proxy's password (ProxyPWD) is a secret the connection alone registers: no
// sign-in holds the settings, and the provider yields the other keys. A query refused over the proxy
// with a message that repeats it shows it as stars, and the log holds it nowhere (TearDown's scan).
TEST_F(AuthConnect, AProxyPasswordThatARefusalRepeatsShowsAsStars) {
    const quarry_test::TempDir dir;
    quarry_test::FakeProcess proxy(
        {QUARRY_FAKES_DIR "/http_proxy.py", dir.Path("requests"), std::string("basic:proxy-user:") + kProxyPassword});
    LocalQuarryService service;
    Handles handles;
    const std::string text = "DSN=QuarryTest;EndpointOverride=" + service.Endpoint() +
                             ";StreamingEndpointOverride=" + service.Endpoint() +
                             ";MinQueryExecutionPollingInterval=1;AuthenticationType=Warden Credentials;UID=" +
                             LocalQuarryService::kAccessKey + ";PWD=" + LocalQuarryService::kSecretKey +
                             ";UseProxy=1;ProxyHost=127.0.0.1;ProxyPort=" + std::to_string(proxy.Port()) +
                             ";ProxyUID=proxy-user;ProxyPWD=" + kProxyPassword;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT)))
        << FirstRecord(SQL_HANDLE_DBC, handles.dbc);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handles.dbc, &stmt), SQL_SUCCESS);
    const std::string query = FailWith(std::string("Proxy password ") + kProxyPassword + " seen");
    EXPECT_EQ(SQLExecDirect(stmt, (SQLCHAR*)query.c_str(), SQL_NTS), SQL_ERROR);
    const Diag record = WholeRecord(SQL_HANDLE_STMT, stmt);
    EXPECT_EQ(record.state, "HY000");
    EXPECT_NE(record.message.find("Proxy password **** seen"), std::string::npos) << record.message;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(handles.dbc);
    EXPECT_NE(dir.Read("requests").find("POST http://127.0.0.1:" + std::to_string(service.Port())), std::string::npos)
        << "the query did not go through the proxy: " << dir.Read("requests");
}

}  // namespace
}  // namespace quarry_e2e
