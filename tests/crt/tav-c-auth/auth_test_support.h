#pragma once
// Shared helpers of the auth library tests: library start-up, environment variables, a recorder of
// credentials callbacks, an in-memory HTTP request behind the signing message table, and running
// python3 or openssl on files in a temporary folder.
#include <tav/auth/credentials.h>
#include <tav/auth/http_message_access.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/json_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using quarry_test::JsonString;
using quarry_test::ScopedEnv;
using quarry_test::TempDir;

// Records every callback of a credentials request.
struct CredentialsRecorder {
    int calls = 0;
    int error_code = -1;
    struct tav_credentials *credentials = nullptr;
    std::vector<std::string> order_tags;

    ~CredentialsRecorder() { tav_credentials_release(credentials); }
    static void OnCredentials(struct tav_credentials *credentials, int error_code, void *user_data);
    std::string AccessKeyId() const;
    std::string SecretAccessKey() const;
    std::string SessionToken() const;
};

std::string CursorText(struct tav_byte_cursor cursor);
struct tav_byte_cursor Cursor(const std::string &text);

// An HTTP request held in memory, reachable through the signing message table while a
// FakeMessageTable is alive.
struct FakeHttpMessage {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    struct tav_input_stream *body = nullptr;
    int references = 1;
    bool fail_add_header = false;

    std::string Header(const std::string &name) const; // first value, "" when absent
    struct tav_http_message *AsMessage() {
        return reinterpret_cast<struct tav_http_message *>(this);
    }
};

class FakeMessageTable {
  public:
    FakeMessageTable();
    ~FakeMessageTable();

  private:
    const struct tav_signing_http_message_functions *m_previous;
};

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> RunCommand(const std::string &command);
std::string HexDecode(const std::string &hex);
// Releases the bootstrap of fake_http_support (before the libraries stop).
void ReleaseTestBootstrap();
