/*
 * Supplies the auth tests with library start-up, a callback recorder, an in-memory HTTP message
 * and small process and hex helpers. A global test environment starts the library before the tests
 * and stops it after them. For signing, a FakeMessageTable installs a table of functions that cast
 * the opaque message pointer back to a FakeHttpMessage, so library calls land in its plain strings
 * and vectors. Its destructor puts the earlier table back, so guards must be destroyed in the
 * reverse order of their creation.
 */
#include "auth_test_support.h"

#include <tav/auth/auth.h>
#include <tav/common/common.h>
#include <tav/io/stream.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {
class AuthLibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { tav_auth_library_init(nullptr); }
    void TearDown() override {
        // The shared bootstrap has to go before the library it was built on is shut down.
        ReleaseTestBootstrap();
        tav_auth_library_clean_up();
    }
};
::testing::Environment *const s_environment = ::testing::AddGlobalTestEnvironment(new AuthLibraryEnvironment());
} // namespace

std::string CursorText(struct tav_byte_cursor cursor) {
    // The empty case is handled apart because the pointer of an empty cursor may be null, which
    // std::string must not be given.
    return cursor.len == 0 ? std::string() : std::string(reinterpret_cast<const char *>(cursor.ptr), cursor.len);
}

// The cursor borrows the string's memory, so the string must outlive it and stay unmodified.
struct tav_byte_cursor Cursor(const std::string &text) {
    return tav_byte_cursor_from_array(text.data(), text.size());
}

void CredentialsRecorder::OnCredentials(struct tav_credentials *credentials, int error_code, void *user_data) {
    auto *recorder = static_cast<CredentialsRecorder *>(user_data);
    recorder->calls++;
    recorder->error_code = error_code;
    // Drops what an earlier callback left, so a reused recorder holds one reference at most.
    tav_credentials_release(recorder->credentials);
    recorder->credentials = credentials;
    // The recorder needs its own reference to read the credentials after the callback has
    // returned; its destructor gives it back.
    tav_credentials_acquire(credentials);
}

std::string CredentialsRecorder::AccessKeyId() const {
    return CursorText(tav_credentials_get_access_key_id(credentials));
}
std::string CredentialsRecorder::SecretAccessKey() const {
    return CursorText(tav_credentials_get_secret_access_key(credentials));
}
std::string CredentialsRecorder::SessionToken() const {
    return CursorText(tav_credentials_get_session_token(credentials));
}

// Compares names without regard to case and returns the first match, so repeated headers show only
// their first value.
std::string FakeHttpMessage::Header(const std::string &name) const {
    for (const auto &header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            return header.second;
        }
    }
    return "";
}

namespace {
FakeHttpMessage *Fake(const struct tav_http_message *message) {
    // Reverses the cast made by AsMessage(); it is valid only for pointers that came from there.
    return reinterpret_cast<FakeHttpMessage *>(const_cast<struct tav_http_message *>(message));
}
void FakeAcquire(struct tav_http_message *message) {
    Fake(message)->references++;
}
void FakeRelease(struct tav_http_message *message) {
    // Only counts: nothing is freed at zero, since the test owns the message. The count starts at
    // 1, so a test can check that acquires and releases balance.
    Fake(message)->references--;
}
int FakeMethod(const struct tav_http_message *message, struct tav_byte_cursor *out) {
    *out = Cursor(Fake(message)->method);
    return 0;
}
int FakePath(const struct tav_http_message *message, struct tav_byte_cursor *out) {
    *out = Cursor(Fake(message)->path);
    return 0;
}
int FakeSetPath(struct tav_http_message *message, struct tav_byte_cursor path) {
    Fake(message)->path = CursorText(path);
    return 0;
}
size_t FakeHeaderCount(const struct tav_http_message *message) {
    return Fake(message)->headers.size();
}
int FakeGetHeader(
    const struct tav_http_message *message, size_t index, struct tav_byte_cursor *name, struct tav_byte_cursor *value) {
    auto *fake = Fake(message);
    if (index >= fake->headers.size()) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    *name = Cursor(fake->headers[index].first);
    *value = Cursor(fake->headers[index].second);
    return 0;
}
// With fail_add_header set, the message reports an error and leaves its header list unchanged,
// which lets a test drive the caller's failure path.
int FakeAddHeader(struct tav_http_message *message, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    auto *fake = Fake(message);
    if (fake->fail_add_header) {
        return tav_raise_error(TAV_ERROR_OOM);
    }
    // Copies both cursors, so the caller's buffers need not outlive the call.
    fake->headers.emplace_back(CursorText(name), CursorText(value));
    return 0;
}
struct tav_input_stream *FakeBody(const struct tav_http_message *message) {
    return Fake(message)->body;
}

// Entries are positional, so their order must follow the field order of the struct.
const struct tav_signing_http_message_functions s_fake_functions = {
    true,
    FakeAcquire,
    FakeRelease,
    FakeMethod,
    FakePath,
    FakeSetPath,
    FakeHeaderCount,
    FakeGetHeader,
    FakeAddHeader,
    FakeBody,
};
} // namespace

// Installing the table returns the previous one, which is kept for the destructor.
FakeMessageTable::FakeMessageTable() : m_previous(tav_signing_set_http_message_functions(&s_fake_functions)) {}
FakeMessageTable::~FakeMessageTable() {
    tav_signing_set_http_message_functions(m_previous);
}

std::pair<int, std::string> RunCommand(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string output;
    char buffer[4096];
    size_t got = 0;
    // Appends by byte count, so output containing zero bytes is kept whole. Only standard output
    // passes through the pipe.
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, got);
    }
    // This is the wait status from pclose(): zero means the command succeeded, while a nonzero
    // exit code arrives encoded in it.
    int status = pclose(pipe);
    return {status, output};
}

std::string HexDecode(const std::string &hex) {
    std::string out;
    // Takes digits in pairs, so "4869" becomes "Hi" and an odd last digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}
