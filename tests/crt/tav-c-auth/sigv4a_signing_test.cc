// SigV4a: the derived key pair against an independent derivation, signatures verified with the openssl
// command line and with the library's own verifier, and the constant-time big-endian helpers.
#include "auth_test_support.h"
#include "sigv4_reference_support.h"
#include "support/hex.h"

#include <tav/auth/credentials.h>
#include <tav/auth/private/key_derivation.h>
#include <tav/auth/private/sigv4_signing.h>
#include <tav/auth/signable.h>
#include <tav/auth/signing.h>
#include <tav/cal/ecc.h>
#include <tav/common/date_time.h>
#include <tav/common/encoding.h>

#include <string>
#include <vector>

namespace {

// Signs one fixed request, and a chunk, with the asymmetric algorithm and checks the results
// against code outside the library. ECDSA signatures differ from run to run, so no test compares a
// signature with fixed text: Stages rebuilds the deterministic string to sign, or a test writes it
// out by hand, and VerifyWithOpenssl checks the signature over it. The private key used there
// comes from the reference derivation or from the credentials' own key pair. The public
// coordinates openssl computes from it then feed the library's own verifier. The sign calls are
// read back without waiting, so the tests rely on the completion callback having run before the
// call returns.
struct tav_allocator *Alloc() {
    return tav_default_allocator();
}

// Returns the scalar as an owned string, so it can still be compared after the key pair has been
// released.
std::string PrivateKeyOf(struct tav_ecc_key_pair *key_pair) {
    struct tav_byte_cursor d = {};
    tav_ecc_key_pair_get_private_key(key_pair, &d);
    return CursorText(d);
}

std::string Hex(const std::string &bytes) {
    return quarry_test::Hex(bytes.data(), bytes.size());
}

// The second pair differs from the first only in the last character of the key id, the third only
// in the case of the last letter of the secret. Distinct keys therefore show that both inputs
// reach the derivation in full.
TEST(SigV4aKeyDerivationTest, DerivedPrivateKeyMatchesAnIndependentDerivation) {
    const std::pair<std::string, std::string> pairs[] = {
        {"QUARRYTESTKEYID", "quarry/test+secret"},
        {"QUARRYTESTKEYIE", "quarry/test+secret"},
        {"QUARRYTESTKEYID", "quarry/test+secreT"},
    };
    // The reference takes all pairs in one call and answers in the same order, which the index
    // used below depends on.
    std::vector<std::pair<std::string, std::string>> pair_list(std::begin(pairs), std::end(pairs));
    std::vector<std::string> expected = ComputeReferenceSigV4aPrivateKeys(pair_list);
    std::vector<std::string> keys;
    for (const auto &pair : pairs) {
        struct tav_credentials *credentials =
            tav_credentials_new(Alloc(), Cursor(pair.first), Cursor(pair.second), {}, UINT64_MAX);
        // Derived twice from the same credentials, because the derivation has to be deterministic:
        // a verifier must be able to arrive at the same key.
        struct tav_ecc_key_pair *first = tav_ecc_key_pair_new_ecdsa_p256_key_from_tav_credentials(Alloc(), credentials);
        struct tav_ecc_key_pair *again = tav_ecc_key_pair_new_ecdsa_p256_key_from_tav_credentials(Alloc(), credentials);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(PrivateKeyOf(first), PrivateKeyOf(again));
        // The push comes after this check, so keys.size() is the index of the current pair: 0 on
        // the first round, 2 on the last. Hex keeps a failure message readable.
        EXPECT_EQ(Hex(PrivateKeyOf(first)), Hex(expected[keys.size()]));
        keys.push_back(PrivateKeyOf(first));
        tav_ecc_key_pair_release(first);
        tav_ecc_key_pair_release(again);
        tav_credentials_release(credentials);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
    // Null credentials give a null key pair and an error code. The code is read straight after the
    // call, before another library call can replace it.
    EXPECT_EQ(tav_ecc_key_pair_new_ecdsa_p256_key_from_tav_credentials(Alloc(), nullptr), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

// The comparison delivers its order through the out parameter; the return value only tells whether
// the two buffers could be compared at all.
TEST(SigV4aKeyDerivationTest, ConstantTimeBigEndianHelpers) {
    // The 7FFF and 8000 case guards against signed bytes: as a signed char 0x80 is -128 and would
    // sort below 0x7F, although 32767 is less than 32768. It also shows that the first differing
    // byte decides, since the second bytes are in the opposite order.
    const struct {
        std::vector<uint8_t> lhs, rhs;
        int expected;
    } comparisons[] = {
        {{0x00, 0x01}, {0x00, 0x02}, -1},
        {{0x00, 0x02}, {0x00, 0x01}, 1},
        {{0x7F, 0xFF}, {0x80, 0x00}, -1},
        {{0xAB, 0xCD}, {0xAB, 0xCD}, 0},
        {{}, {}, 0},
    };
    for (const auto &c : comparisons) {
        struct tav_byte_buf lhs = tav_byte_buf_from_array(c.lhs.data(), c.lhs.size());
        struct tav_byte_buf rhs = tav_byte_buf_from_array(c.rhs.data(), c.rhs.size());
        // Starts at a value that is none of the expected results, so a comparison that succeeds
        // without writing its result is noticed.
        int result = 99;
        ASSERT_EQ(tav_be_bytes_compare_constant_time(&lhs, &rhs, &result), 0);
        EXPECT_EQ(result, c.expected);
    }
    // Both arrays hold the number 1, but their lengths differ. The helper refuses such a pair
    // instead of padding the shorter one.
    uint8_t short_value[] = {1};
    uint8_t long_value[] = {0, 1};
    struct tav_byte_buf a = tav_byte_buf_from_array(short_value, 1);
    struct tav_byte_buf b = tav_byte_buf_from_array(long_value, 2);
    int ignored = 0;
    EXPECT_EQ(tav_be_bytes_compare_constant_time(&a, &b, &ignored), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);

    // 00FF becomes 0100 through a carry, FFFF wraps to 0000 without growing, and 1234 becomes 1235
    // with no carry.
    const struct {
        std::vector<uint8_t> in, out;
    } increments[] = {{{0x00, 0xFF}, {0x01, 0x00}}, {{0xFF, 0xFF}, {0x00, 0x00}}, {{0x12, 0x34}, {0x12, 0x35}}};
    for (const auto &c : increments) {
        // The helper changes the buffer in place, so it works on a copy of the constant case data.
        std::vector<uint8_t> value = c.in;
        struct tav_byte_buf buf = tav_byte_buf_from_array(value.data(), value.size());
        tav_be_bytes_add_one_constant_time(&buf);
        EXPECT_EQ(value, c.out);
    }
}

// Verifies a DER signature (hex) over the message with the public key of a raw P-256 private key, with
// the openssl command line only; also returns the public coordinates openssl computed.
struct OpensslCheck {
    // Set only if the whole command chain exits with 0 and openssl also prints its success text.
    bool verified = false;
    // Either both stay empty or each holds 64 hex digits, 32 bytes. Callers check the size before
    // passing them on.
    std::string x_hex, y_hex;
    std::string output;
};

// Takes the message itself, not its digest, because openssl dgst does the SHA-256 step. The
// signature must be plain hex, with any padding already trimmed.
OpensslCheck
VerifyWithOpenssl(const std::string &private_key, const std::string &message, const std::string &signature_hex) {
    TempDir dir;
    // Describes a minimal EC private key: version 1, the scalar as an octet string and the curve
    // under explicit tag 0. It holds no public point, so openssl has to compute that from the
    // scalar, independently of the library.
    dir.Write(
        "key.conf",
        "asn1=SEQUENCE:ec_key\n[ec_key]\nversion=INTEGER:1\nkey=FORMAT:HEX,OCTETSTRING:" + Hex(private_key) +
            "\nparams=EXPLICIT:0,OID:prime256v1\n");
    dir.Write("message.txt", message);
    dir.Write("signature.der", HexDecode(signature_hex));
    OpensslCheck check;
    // Each step needs the file written by the one before, and && stops at the first failure, so
    // the exit code covers the whole chain. Only the last command sends its error text along, for
    // use in failure messages.
    auto run = RunCommand(
        "cd '" + dir.Path("") +
        "' && openssl asn1parse -genconf key.conf -out key.der -noout && "
        "openssl ec -inform DER -in key.der -pubout -out pub.pem 2>/dev/null && "
        "openssl dgst -sha256 -verify pub.pem -signature signature.der message.txt 2>&1");
    check.output = run.second;
    check.verified = run.first == 0 && run.second.find("Verified OK") != std::string::npos;
    // Reuses key.der from the chain above. If that file was not made, the text has no public part
    // and the coordinates stay empty.
    auto text = RunCommand("openssl ec -inform DER -in '" + dir.Path("key.der") + "' -text -noout 2>/dev/null").second;
    size_t pub = text.find("pub:");
    if (pub != std::string::npos) {
        std::string hex;
        // The dump is hex pairs with colons, spaces and line breaks, of which only the digits are
        // kept. The loop must stop at "ASN1", because that line contains characters such as A, 1
        // and D that would pass as hex digits.
        for (size_t i = pub + 4; i < text.size() && text.compare(i, 4, "ASN1") != 0; ++i) {
            if (isxdigit(static_cast<unsigned char>(text[i]))) {
                hex += text[i];
            }
        }
        // The uncompressed point is 65 bytes, so 2 + 64 + 64 = 130 digits: X starts at offset 2
        // and Y at 66. Any other length leaves both strings empty.
        if (hex.size() == 130) { // 04 || X || Y
            check.x_hex = hex.substr(2, 64);
            check.y_hex = hex.substr(66, 64);
        }
    }
    return check;
}

// Gives each test a fresh request, credentials and signing config. The config holds cursors into
// region and service, so these strings are members that must outlive it and stay unchanged while
// it is in use.
class SigV4aTest : public ::testing::Test {
  protected:
    void SetUp() override {
        message.method = "POST";
        // The query parameters are out of name order on purpose of coverage: SigV4
        // canonicalisation sorts them.
        message.path = "/query?b=2&a=1";
        message.headers = {{"Host", "quarry.example.com"}, {"Content-Type", "application/x-crv-json-1.1"}};
        credentials = tav_credentials_new(Alloc(), Cursor(akid), Cursor(secret), Cursor(token), UINT64_MAX);
        signable = tav_signable_new_http_request(Alloc(), message.AsMessage());
        config.config_type = TAV_SIGNING_CONFIG_TAV;
        config.algorithm = TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC;
        config.signature_type = TAV_ST_HTTP_REQUEST_HEADERS;
        config.region = Cursor(region);
        config.service = Cursor(service);
        // This is 2015-08-30 12:36:00 UTC, which the expected strings show as 20150830T123600Z
        // and, in the credential scope, as 20150830.
        tav_date_time_init_epoch_secs(&config.date, 1440938160.0);
        config.flags = TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE | TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH;
        // Fixes the body hash to that of empty input; the chunk test's expected string to sign
        // ends with the same hash.
        config.signed_body_value = g_tav_signed_body_value_empty_sha256;
        config.credentials = credentials;
    }
    void TearDown() override {
        tav_signable_destroy(signable);
        tav_credentials_release(credentials);
    }
    // Canonical request and string to sign, which do not depend on the random part of ECDSA.
    void Stages(std::string *canonical, std::string *string_to_sign) {
        // The signing state is created directly here, so the plain credentials are first turned
        // into ones that carry an ECC key pair. The tests hand plain credentials to
        // tav_sign_request_tav.
        struct tav_credentials *ecc = tav_credentials_new_ecc_from_tav_credentials(Alloc(), credentials);
        // A copy, so the fixture's config keeps its own credentials.
        struct tav_signing_config_tav ecc_config = config;
        ecc_config.credentials = ecc;
        struct tav_signing_state_tav *state = tav_signing_state_new(Alloc(), &ecc_config, signable, nullptr, nullptr);
        // A failed ASSERT leaves only this function, and needs it to return void, hence the output
        // pointers. The caller goes on with empty strings, and its own checks then fail too.
        ASSERT_NE(state, nullptr);
        // The order matters: the string to sign ends with a hash of the canonical request.
        ASSERT_EQ(tav_signing_build_canonical_request(state), 0);
        ASSERT_EQ(tav_signing_build_string_to_sign(state), 0);
        *canonical =
            std::string(reinterpret_cast<char *>(state->canonical_request.buffer), state->canonical_request.len);
        *string_to_sign =
            std::string(reinterpret_cast<char *>(state->string_to_sign.buffer), state->string_to_sign.len);
        // Both texts have been copied out by now; the buffers belong to the state.
        tav_signing_state_destroy(state);
        tav_credentials_release(ecc);
    }

    // The session token is what makes x-crv-security-token appear among the signed headers.
    std::string akid = "QUARRYTESTKEYID", secret = "quarry/test+secret", token = "TOKEN";
    std::string region = "us-east-1", service = "quarry";
    FakeMessageTable table;
    FakeHttpMessage message;
    struct tav_credentials *credentials = nullptr;
    struct tav_signable *signable = nullptr;
    struct tav_signing_config_tav config = {};
};

TEST_F(SigV4aTest, HeaderSignatureVerifiesWithOpensslAndTheLibraryVerifier) {
    struct Outcome {
        // Starts at -1, so a callback that never ran cannot pass for success, which is 0.
        int error = -1;
        std::string signature, authorization, region_set;
    } outcome;
    // The lambda captures nothing, because it has to convert to a plain C function pointer; its
    // state arrives through ud. Without a result it records only the error and leaves the strings
    // empty.
    auto on_complete = [](struct tav_signing_result *result, int error_code, void *ud) {
        auto *o = static_cast<Outcome *>(ud);
        o->error = error_code;
        if (result == nullptr) {
            return;
        }
        struct tav_string *value = nullptr;
        tav_signing_result_get_property(result, g_tav_signature_property_name, &value);
        o->signature = CursorText(tav_byte_cursor_from_string(value));
        TAV_STATIC_STRING_FROM_LITERAL(authorization, "Authorization");
        TAV_STATIC_STRING_FROM_LITERAL(region_set, "X-Crv-Region-Set");
        tav_signing_result_get_property_value_in_property_list(
            result, g_tav_http_headers_property_list_name, authorization, &value);
        o->authorization = value ? CursorText(tav_byte_cursor_from_string(value)) : "";
        tav_signing_result_get_property_value_in_property_list(
            result, g_tav_http_headers_property_list_name, region_set, &value);
        o->region_set = value ? CursorText(tav_byte_cursor_from_string(value)) : "";
    };
    ASSERT_EQ(tav_sign_request_tav(Alloc(), signable, &config, on_complete, &outcome), 0);
    ASSERT_EQ(outcome.error, 0);
    // No region set is configured, only a region, and the header carries that one region.
    EXPECT_EQ(outcome.region_set, "us-east-1");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the signature that follows varies. The credential scope names date, service and terminator
    // but no region, which travels in the region set header instead.
    EXPECT_EQ(
        outcome.authorization.rfind(
            "TAV4-ECDSA-P256-SHA256 Credential=QUARRYTESTKEYID/20150830/quarry/tav4_request, "
            "SignedHeaders=content-type;host;x-crv-date;x-crv-region-set;x-crv-security-token, Signature=",
            0),
        0u);

    std::string canonical, string_to_sign;
    Stages(&canonical, &string_to_sign);
    // Cutting at the last line break removes the hash of the canonical request and leaves
    // algorithm, time and scope.
    EXPECT_EQ(
        string_to_sign.substr(0, string_to_sign.rfind('\n')),
        "TAV4-ECDSA-P256-SHA256\n20150830T123600Z\n20150830/quarry/tav4_request");

    // The key comes from the reference, not from the library, so a valid signature confirms the
    // library's derivation and its signing together.
    std::string private_key = ComputeReferenceSigV4aPrivateKey(akid, secret);
    OpensslCheck check = VerifyWithOpenssl(private_key, string_to_sign, outcome.signature);
    EXPECT_TRUE(check.verified) << check.output;
    ASSERT_EQ(check.x_hex.size(), 64u);

    // The library verifier takes the caller's canonical request as well as the signature, and the
    // two refusals below show that each is checked with an error of its own.
    EXPECT_EQ(
        tav_verify_sigv4a_signing(
            Alloc(),
            signable,
            &config,
            Cursor(canonical),
            Cursor(outcome.signature),
            Cursor(check.x_hex),
            Cursor(check.y_hex)),
        0)
        << tav_error_name(tav_last_error());
    std::string tampered = outcome.signature;
    // Swaps one hex digit in the last byte for a different one. Length and DER headers stay
    // intact, so the refusal comes from the signature check and not from parsing.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == '0' ? '1' : '0';
    EXPECT_NE(
        tav_verify_sigv4a_signing(
            Alloc(), signable, &config, Cursor(canonical), Cursor(tampered), Cursor(check.x_hex), Cursor(check.y_hex)),
        0);
    EXPECT_EQ(tav_last_error(), TAV_AUTH_SIGV4A_SIGNATURE_VALIDATION_FAILURE);
    // Here the signature is genuine and only the canonical request differs from the one the
    // verifier builds from the signable.
    std::string other_canonical = canonical + "x";
    EXPECT_NE(
        tav_verify_sigv4a_signing(
            Alloc(),
            signable,
            &config,
            Cursor(other_canonical),
            Cursor(outcome.signature),
            Cursor(check.x_hex),
            Cursor(check.y_hex)),
        0);
    EXPECT_EQ(tav_last_error(), TAV_AUTH_CANONICAL_REQUEST_MISMATCH);
}

// A chunk signable: the previous signature and the chunk bytes.
struct ChunkSignable {
    std::string previous;
    struct tav_signable signable = {};
    // Answers only for the previous signature and hands out a cursor into the member string, so
    // that string must not change while signing runs.
    static int GetProperty(const struct tav_signable *s, const struct tav_string *name, struct tav_byte_cursor *out) {
        auto *self = static_cast<ChunkSignable *>(s->impl);
        if (!tav_string_eq(name, g_tav_previous_signature_property_name)) {
            return -1;
        }
        *out = Cursor(self->previous);
        return 0;
    }
    static int GetList(const struct tav_signable *, const struct tav_string *, struct tav_array_list **out) {
        *out = nullptr;
        return -1;
    }
    // Success with a null stream means there is no payload to read.
    static int GetPayload(const struct tav_signable *, struct tav_input_stream **out) {
        *out = nullptr;
        return 0;
    }
    // Nothing to free: the object lives on the test's stack.
    static void Destroy(struct tav_signable *) {}
    // Held per object, so a test can copy the table and swap a single entry.
    struct tav_signable_vtable vtable = {GetProperty, GetList, GetPayload, Destroy};
    // The signable points back at this object and at its own vtable member, so an instance must
    // not be copied or moved after construction.
    ChunkSignable() {
        signable.allocator = Alloc();
        signable.impl = this;
        signable.vtable = &vtable;
    }
};

TEST_F(SigV4aTest, ChunkSignaturesArePaddedAndVerifyOverTheTrimmedPreviousSignature) {
    ChunkSignable chunk;
    // Padding on both sides, 20 + 6 + 30 = 56 characters; only "abcdef" may end up in the string
    // to sign.
    chunk.previous = std::string(20, '*') + "abcdef" + std::string(30, '*');
    struct tav_signing_config_tav chunk_config = config;
    chunk_config.signature_type = TAV_ST_HTTP_REQUEST_CHUNK;
    struct Outcome {
        int error = -1;
        std::string signature;
    } outcome;
    auto on_complete = [](struct tav_signing_result *result, int error_code, void *ud) {
        auto *o = static_cast<Outcome *>(ud);
        o->error = error_code;
        struct tav_string *value = nullptr;
        if (result != nullptr) {
            tav_signing_result_get_property(result, g_tav_signature_property_name, &value);
            o->signature = CursorText(tav_byte_cursor_from_string(value));
        }
    };
    ASSERT_EQ(tav_sign_request_tav(Alloc(), &chunk.signable, &chunk_config, on_complete, &outcome), 0);
    ASSERT_EQ(outcome.error, 0);
    // DER signatures run 70 to 72 bytes: the hex text is padded with '*' to 144 characters, and
    // the padding only ever trails.
    ASSERT_EQ(outcome.signature.size(), 144u);
    // From the first star on there may be nothing but stars. A 70-byte signature, for example,
    // gives 140 digits and 4 stars.
    const size_t firstPad = outcome.signature.find('*');
    if (firstPad != std::string::npos) {
        EXPECT_EQ(outcome.signature.find_first_not_of('*', firstPad), std::string::npos);
    }

    // Written out by hand rather than taken from the library. A signature that verifies over it
    // proves that the stars around the previous signature were dropped before signing.
    std::string string_to_sign =
        "TAV4-ECDSA-P256-SHA256-PAYLOAD\n20150830T123600Z\n20150830/quarry/tav4_request\nabcdef\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The stars are not hex digits, so they have to go before the signature is decoded for
    // openssl.
    std::string trimmed = CursorText(tav_trim_padded_sigv4a_signature(Cursor(outcome.signature)));
    OpensslCheck check = VerifyWithOpenssl(ComputeReferenceSigV4aPrivateKey(akid, secret), string_to_sign, trimmed);
    EXPECT_TRUE(check.verified) << check.output;

    chunk.previous.clear();
    // Changes a copy of the table so that every property lookup fails. The copy must live until
    // the signing call below is done.
    struct tav_signable_vtable no_previous = chunk.vtable;
    no_previous.get_property = [](const struct tav_signable *, const struct tav_string *, struct tav_byte_cursor *) {
        return -1;
    };
    chunk.signable.vtable = &no_previous;
    // The call itself still returns 0; the failure arrives through the callback. The earlier run
    // left the error at 0, so the expected code also proves that the callback ran again.
    ASSERT_EQ(tav_sign_request_tav(Alloc(), &chunk.signable, &chunk_config, on_complete, &outcome), 0);
    EXPECT_EQ(outcome.error, TAV_AUTH_SIGNING_MISSING_PREVIOUS_SIGNATURE);
}

TEST_F(SigV4aTest, CredentialsThatCarryAKeyPairSignWithThatKey) {
    // A provider answering with ECC credentials: the signature must verify with their own key.
    struct tav_credentials *ecc = tav_credentials_new_ecc_from_tav_credentials(Alloc(), credentials);
    struct Holder {
        struct tav_credentials *ecc;
    } holder{ecc};
    struct tav_credentials_provider_delegate_options options = {};
    options.delegate_user_data = &holder;
    // Answers at once with the test's own credentials and adds no reference, so ecc and holder
    // must stay alive as long as the provider may be asked.
    options.get_credentials = [](void *ud, tav_on_get_credentials_callback_fn cb, void *cb_ud) {
        cb(static_cast<Holder *>(ud)->ecc, 0, cb_ud);
        return 0;
    };
    struct tav_credentials_provider *provider = tav_credentials_provider_new_delegate(Alloc(), &options);
    struct tav_signing_config_tav provider_config = config;
    // Cleared so that the key can only come from the provider.
    provider_config.credentials = nullptr;
    provider_config.credentials_provider = provider;
    struct Outcome {
        int error = -1;
        std::string signature;
    } outcome;
    auto on_complete = [](struct tav_signing_result *result, int error_code, void *ud) {
        auto *o = static_cast<Outcome *>(ud);
        o->error = error_code;
        struct tav_string *value = nullptr;
        if (result != nullptr) {
            tav_signing_result_get_property(result, g_tav_signature_property_name, &value);
            o->signature = CursorText(tav_byte_cursor_from_string(value));
        }
    };
    ASSERT_EQ(tav_sign_request_tav(Alloc(), signable, &provider_config, on_complete, &outcome), 0);
    ASSERT_EQ(outcome.error, 0);
    std::string canonical, string_to_sign;
    // Uses the fixture's plain credentials, yet the text is the same: ecc was made from them, and
    // the key pair itself does not appear in the string to sign.
    Stages(&canonical, &string_to_sign);
    OpensslCheck check =
        VerifyWithOpenssl(PrivateKeyOf(tav_credentials_get_ecc_key_pair(ecc)), string_to_sign, outcome.signature);
    EXPECT_TRUE(check.verified) << check.output;
    tav_credentials_provider_release(provider);
    tav_credentials_release(ecc);
}

} // namespace
