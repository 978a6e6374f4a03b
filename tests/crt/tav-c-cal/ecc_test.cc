// Elliptic-curve key pairs: creation paths and their errors, signing and verifying, DER keys, reference
// counting, and interoperation with the openssl command line in both directions.
#include "cal_test_support.h"

#include <tav/cal/ecc.h>
#include <tav/cal/hash.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using namespace cal_test;

namespace {

// RFC 6979, appendix A.2.5.
const char *kD = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// The public point that belongs to the scalar above, 32 bytes per coordinate.
const char *kX = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char *kY = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// Counts live blocks, so that a test can see a key pair give everything back.
struct CountingAllocator {
    // Must stay the first member: the callbacks receive a pointer to it and cast that back to the
    // whole object.
    tav_allocator base;
    long live = 0;
    static void *Acquire(tav_allocator *a, size_t size) {
        reinterpret_cast<CountingAllocator *>(a)->live++;
        return malloc(size);
    }
    static void Release(tav_allocator *a, void *p) {
        reinterpret_cast<CountingAllocator *>(a)->live--;
        free(p);
    }
    CountingAllocator() {
        // Only acquire and release are provided; the other entries are null rather than left
        // undefined.
        memset(&base, 0, sizeof(base));
        base.mem_acquire = Acquire;
        base.mem_release = Release;
    }
};

// Hashes data into a local array. The buffer starts with length 0 and capacity 32, so the library
// appends the digest to it.
std::vector<uint8_t> Sha256(const std::vector<uint8_t> &data) {
    uint8_t out[32] = {};
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    tav_byte_cursor in = Cur(data);
    EXPECT_EQ(0, tav_sha256_compute(tav_default_allocator(), &in, &buf, 0));
    return std::vector<uint8_t>(out, out + 32);
}

// Allocates the longest possible signature and then cuts the vector to what was written, because a
// DER signature varies in length.
std::vector<uint8_t> Sign(tav_ecc_key_pair *kp, const std::vector<uint8_t> &digest) {
    std::vector<uint8_t> sig(tav_ecc_key_pair_signature_length(kp));
    tav_byte_buf buf = tav_byte_buf_from_empty_array(sig.data(), sig.size());
    tav_byte_cursor d = Cur(digest);
    EXPECT_EQ(0, tav_ecc_key_pair_sign_message(kp, &d, &buf));
    sig.resize(buf.len);
    return sig;
}

// Passes on the library's return code, so that callers can test for refusals and then read the
// last error.
int Verify(tav_ecc_key_pair *kp, const std::vector<uint8_t> &digest, const std::vector<uint8_t> &sig) {
    tav_byte_cursor d = Cur(digest);
    tav_byte_cursor s = Cur(sig);
    return tav_ecc_key_pair_verify_signature(kp, &d, &s);
}

TEST(Ecc, PrivateScalarSignsPublicCoordinatesVerify) {
    CountingAllocator counting;
    tav_allocator *a = &counting.base;
    auto d = Unhex(kD), x = Unhex(kX), y = Unhex(kY);
    tav_byte_cursor dc = Cur(d), xc = Cur(x), yc = Cur(y);
    tav_ecc_key_pair *priv = tav_ecc_key_pair_new_from_private_key(a, TAV_CAL_ECDSA_P256, &dc);
    ASSERT_NE(nullptr, priv);
    tav_ecc_key_pair *pub = tav_ecc_key_pair_new_from_public_key(a, TAV_CAL_ECDSA_P256, &xc, &yc);
    ASSERT_NE(nullptr, pub);
    // 72 is the upper bound for P-256: two 32-byte integers and 8 bytes of DER overhead.
    EXPECT_EQ(72u, tav_ecc_key_pair_signature_length(priv));

    // A pair made from a scalar holds no public part.
    tav_byte_cursor px, py, pd;
    tav_ecc_key_pair_get_public_key(priv, &px, &py);
    EXPECT_EQ(0u, px.len);
    EXPECT_EQ(0u, py.len);
    tav_ecc_key_pair_get_private_key(priv, &pd);
    EXPECT_EQ(kD, Hex(pd));
    // Deriving the public part from a bare scalar is refused, while the same call on a pair that
    // already has its public part succeeds.
    EXPECT_EQ(-1, tav_ecc_key_pair_derive_public_key(priv));
    EXPECT_EQ(TAV_ERROR_UNSUPPORTED_OPERATION, tav_last_error());
    EXPECT_EQ(0, tav_ecc_key_pair_derive_public_key(pub));

    auto digest = Sha256({'s', 'a', 'm', 'p', 'l', 'e'});
    auto sig = Sign(priv, digest);
    EXPECT_EQ(0, Verify(pub, digest, sig));
    // Flipping one bit makes it another digest. It stays flipped through the error checks below,
    // until the second flip restores it.
    digest[0] ^= 1;
    EXPECT_EQ(-1, Verify(pub, digest, sig));
    EXPECT_EQ(TAV_ERROR_CAL_SIGNATURE_VALIDATION_FAILED, tav_last_error());
    // The missing public part is reported as such and not as a failed signature.
    EXPECT_EQ(-1, Verify(priv, digest, sig));
    EXPECT_EQ(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT, tav_last_error());
    tav_byte_cursor dig = Cur(digest);
    uint8_t out[72];
    tav_byte_buf sig_buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    EXPECT_EQ(-1, tav_ecc_key_pair_sign_message(pub, &dig, &sig_buf));
    EXPECT_EQ(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT, tav_last_error());
    // Same memory, but now with a capacity of only 8 bytes, far below the signature length.
    sig_buf = tav_byte_buf_from_empty_array(out, 8);
    EXPECT_EQ(-1, tav_ecc_key_pair_sign_message(priv, &dig, &sig_buf));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());

    // Acquire and release keep the pair; the last release gives every block back.
    tav_ecc_key_pair_acquire(pub);
    tav_ecc_key_pair_release(pub);
    digest[0] ^= 1;
    EXPECT_EQ(0, Verify(pub, digest, sig));
    tav_ecc_key_pair_release(pub);
    tav_ecc_key_pair_release(priv);
    // Covers the refused calls above as well: none of them may keep a block.
    EXPECT_EQ(0, counting.live);
}

TEST(Ecc, CreationErrors) {
    CountingAllocator counting;
    tav_allocator *a = &counting.base;
    // Dropping two hex digits leaves 31 bytes, one short of the size a P-256 scalar must have.
    auto d31 = Unhex(std::string(kD).substr(2));
    tav_byte_cursor c31 = Cur(d31);
    EXPECT_EQ(nullptr, tav_ecc_key_pair_new_from_private_key(a, TAV_CAL_ECDSA_P256, &c31));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    auto d = Unhex(kD);
    tav_byte_cursor dc = Cur(d);
    // The same curve value, 2, is refused by both creation paths, but each reports it with a
    // different code.
    EXPECT_EQ(nullptr, tav_ecc_key_pair_new_from_private_key(a, static_cast<tav_ecc_curve_name>(2), &dc));
    EXPECT_EQ(TAV_ERROR_CAL_UNSUPPORTED_ALGORITHM, tav_last_error());
    EXPECT_EQ(nullptr, tav_ecc_key_pair_new_generate_random(a, static_cast<tav_ecc_curve_name>(2)));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    // A point that is not on the curve is refused by the platform.
    auto x = Unhex(kX), y = Unhex(kY);
    // For a given X only two Y values lie on the curve, so changing the lowest bit of Y leaves it.
    y[31] ^= 1;
    tav_byte_cursor xc = Cur(x), yc = Cur(y);
    EXPECT_EQ(nullptr, tav_ecc_key_pair_new_from_public_key(a, TAV_CAL_ECDSA_P256, &xc, &yc));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());

    // Hexadecimal coordinates.
    std::string bad_x = kX;
    // Keeps the length at 64 characters, so only the invalid digit can cause the refusal.
    bad_x[10] = 'g';
    EXPECT_EQ(
        nullptr,
        tav_ecc_key_new_from_hex_coordinates(
            a, TAV_CAL_ECDSA_P256, tav_byte_cursor_from_c_str(bad_x.c_str()), tav_byte_cursor_from_c_str(kY)));
    EXPECT_EQ(TAV_ERROR_INVALID_HEX_STR, tav_last_error());
    tav_ecc_key_pair *hex = tav_ecc_key_new_from_hex_coordinates(
        a, TAV_CAL_ECDSA_P256, tav_byte_cursor_from_c_str(kX), tav_byte_cursor_from_c_str(kY));
    ASSERT_NE(nullptr, hex);
    tav_byte_cursor px, py;
    tav_ecc_key_pair_get_public_key(hex, &px, &py);
    EXPECT_EQ(kX, Hex(px));
    EXPECT_EQ(kY, Hex(py));
    tav_ecc_key_pair_release(hex);
    // Creation that fails halfway must give back what it had already acquired.
    EXPECT_EQ(0, counting.live);
}

TEST(Ecc, GeneratedPairsSignAndTheirCoordinatesVerify) {
    for (auto curve : {TAV_CAL_ECDSA_P256, TAV_CAL_ECDSA_P384}) {
        const size_t s = tav_ecc_key_coordinate_byte_size_from_curve_name(curve);
        tav_ecc_key_pair *kp = tav_ecc_key_pair_new_generate_random(tav_default_allocator(), curve);
        ASSERT_NE(nullptr, kp);
        // The 8 extra bytes are 2 for the sequence header and 3 for each integer: tag, length and
        // a possible leading zero. That gives 72 for P-256 and 104 for P-384.
        EXPECT_EQ(2 * s + 8, tav_ecc_key_pair_signature_length(kp));
        tav_byte_cursor x, y, d;
        tav_ecc_key_pair_get_public_key(kp, &x, &y);
        tav_ecc_key_pair_get_private_key(kp, &d);
        // Checks full width: a random coordinate or scalar may begin with zero bytes, and these
        // must be kept.
        EXPECT_EQ(s, x.len);
        EXPECT_EQ(s, y.len);
        EXPECT_EQ(s, d.len);
        tav_ecc_key_pair *pub = tav_ecc_key_pair_new_from_public_key(tav_default_allocator(), curve, &x, &y);
        ASSERT_NE(nullptr, pub);
        // The 32-byte digest is used with both curves, so P-384 signs a digest shorter than its
        // scalar.
        auto digest = Sha256({1, 2, 3});
        auto sig = Sign(kp, digest);
        // Often shorter than the bound, because DER drops leading zeros and adds the sign byte
        // only when it is needed.
        EXPECT_LE(sig.size(), 2 * s + 8);
        EXPECT_EQ(0, Verify(pub, digest, sig));
        EXPECT_EQ(0, Verify(kp, digest, sig));
        // The same scalar through the scalar path signs for the same public key.
        tav_ecc_key_pair *again = tav_ecc_key_pair_new_from_private_key(tav_default_allocator(), curve, &d);
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(0, Verify(pub, digest, Sign(again, digest)));
        tav_ecc_key_pair_release(again);
        tav_ecc_key_pair_release(pub);
        // Released last, since x, y and d are cursors into this pair.
        tav_ecc_key_pair_release(kp);
    }
}

// The elliptic-curve private key structure of the RFC 6979 key, and its public key information.
std::string Sec1PrivateDer() {
    // The outer length 77 is 119: 3 for the version, 34 for the scalar, 12 for the curve and 70
    // for the public point.
    return std::string("30770201010420") + kD + "a00a06082a8648ce3d030107a144034200" + "04" + kX + kY;
}

// The lengths are fixed for P-256, so x and y must have 64 hex digits each. The command-line test
// uses it too, for generated keys.
std::string SpkiDer(const std::string &x, const std::string &y) {
    return "3059301306072a8648ce3d020106082a8648ce3d030107034200"
           "04" +
           x + y;
}

TEST(Ecc, DerKeys) {
    auto priv_der = Unhex(Sec1PrivateDer());
    tav_byte_cursor c = Cur(priv_der);
    tav_der_decoder *dec = tav_der_decoder_new(tav_default_allocator(), c);
    ASSERT_NE(nullptr, dec);
    tav_byte_cursor x, y, d;
    tav_ecc_curve_name curve;
    ASSERT_EQ(0, tav_der_decoder_load_ecc_key_pair(dec, &x, &y, &d, &curve));
    EXPECT_EQ(TAV_CAL_ECDSA_P256, curve);
    EXPECT_EQ(kX, Hex(x));
    EXPECT_EQ(kY, Hex(y));
    EXPECT_EQ(kD, Hex(d));
    tav_der_decoder_destroy(dec);

    auto spki = Unhex(SpkiDer(kX, kY));
    c = Cur(spki);
    dec = tav_der_decoder_new(tav_default_allocator(), c);
    ASSERT_NE(nullptr, dec);
    // Needed because the next load succeeds and the test still inspects the last error, which must
    // come from that load.
    tav_reset_error();
    ASSERT_EQ(0, tav_der_decoder_load_ecc_key_pair(dec, &x, &y, &d, &curve));
    EXPECT_EQ(TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER, tav_last_error()); // the key algorithm's identifier
    EXPECT_EQ(kX, Hex(x));
    // A public key document has no scalar, and the load reports this with an empty cursor instead
    // of failing.
    EXPECT_EQ(0u, d.len);
    tav_der_decoder_destroy(dec);

    // Key pairs from both; the private one signs, the public one verifies.
    c = Cur(priv_der);
    tav_ecc_key_pair *priv = tav_ecc_key_pair_new_from_asn1(tav_default_allocator(), &c);
    ASSERT_NE(nullptr, priv);
    c = Cur(spki);
    tav_ecc_key_pair *pub = tav_ecc_key_pair_new_from_asn1(tav_default_allocator(), &c);
    ASSERT_NE(nullptr, pub);
    auto digest = Sha256({'x'});
    EXPECT_EQ(0, Verify(pub, digest, Sign(priv, digest)));
    // This document also carries the public point, so the private pair can verify by itself.
    EXPECT_EQ(0, Verify(priv, digest, Sign(priv, digest)));
    tav_ecc_key_pair_release(pub);
    tav_ecc_key_pair_release(priv);

    // A scalar-only private key (no public point) still imports and signs.
    auto scalar_only = Unhex(std::string("30310201010420") + kD + "a00a06082a8648ce3d030107");
    c = Cur(scalar_only);
    priv = tav_ecc_key_pair_new_from_asn1(tav_default_allocator(), &c);
    ASSERT_NE(nullptr, priv);
    auto xb = Unhex(kX), yb = Unhex(kY);
    tav_byte_cursor xc = Cur(xb), yc = Cur(yb);
    pub = tav_ecc_key_pair_new_from_public_key(tav_default_allocator(), TAV_CAL_ECDSA_P256, &xc, &yc);
    EXPECT_EQ(0, Verify(pub, digest, Sign(priv, digest)));
    tav_ecc_key_pair_release(pub);
    tav_ecc_key_pair_release(priv);

    // Only P-521's identifier: unknown curve.
    auto p521 = Unhex("3010"
                      "06052b81040023"
                      "0407"
                      "01020304050607");
    c = Cur(p521);
    EXPECT_EQ(nullptr, tav_ecc_key_pair_new_from_asn1(tav_default_allocator(), &c));
    EXPECT_EQ(TAV_ERROR_CAL_UNKNOWN_OBJECT_IDENTIFIER, tav_last_error());
    // A curve but no usable part.
    auto nothing = Unhex("300d"
                         "06082a8648ce3d030107"
                         "040101");
    c = Cur(nothing);
    // The one-byte octet string matches neither a scalar nor a point, so only the curve is
    // recognised.
    EXPECT_EQ(nullptr, tav_ecc_key_pair_new_from_asn1(tav_default_allocator(), &c));
    EXPECT_EQ(TAV_ERROR_CAL_MISSING_REQUIRED_KEY_COMPONENT, tav_last_error());
}

// Interoperation with the openssl command line, in a private temporary folder.
class EccOpenssl : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs.
        if (system("openssl version >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "openssl command not available";
        }
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/quarry-ecc-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        // Empty when the test was skipped or the folder could not be made; then there is nothing
        // to remove.
        if (!dir_.empty()) {
            system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    std::string Path(const char *name) const { return dir_ + "/" + name; }
    void Write(const char *name, const std::vector<uint8_t> &bytes) const {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a command reads it.
        std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    // A file that does not exist gives an empty vector, which is how a failed command shows.
    std::vector<uint8_t> Read(const char *name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Returns output and error text together and drops the exit status, so callers must look at
    // the text or at the files a command made.
    std::string Run(const std::string &cmd) const {
        std::string out;
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        char line[256];
        while (p && fgets(line, sizeof(line), p)) {
            out += line;
        }
        if (p) {
            pclose(p);
        }
        return out;
    }
    std::string dir_;
};

TEST_F(EccOpenssl, OurSignatureVerifiesWithTheCommandLine) {
    const std::vector<uint8_t> data = {'q', 'u', 'a', 'r', 'r', 'y'};
    tav_ecc_key_pair *kp = tav_ecc_key_pair_new_generate_random(tav_default_allocator(), TAV_CAL_ECDSA_P256);
    ASSERT_NE(nullptr, kp);
    tav_byte_cursor x, y;
    tav_ecc_key_pair_get_public_key(kp, &x, &y);
    Write("pub.der", Unhex(SpkiDer(Hex(x), Hex(y))));
    Write("data.bin", data);
    // Signs the digest, while openssl receives data.bin and hashes it itself; both must arrive at
    // the same SHA-256 value.
    Write("sig.der", Sign(kp, Sha256(data)));
    EXPECT_NE(
        std::string::npos,
        Run("openssl dgst -sha256 -verify " + Path("pub.der") + " -keyform DER -signature " + Path("sig.der") + " " +
            Path("data.bin"))
            .find("Verified OK"));
    tav_ecc_key_pair_release(kp);
}

TEST_F(EccOpenssl, CommandLineSignatureVerifiesWithOurKeys) {
    const std::vector<uint8_t> data = {'c', 'a', 's', 'k'};
    Write("data.bin", data);
    // The order matters: the public key and the signature are both made from key.der.
    Run("openssl ecparam -name prime256v1 -genkey -noout -outform DER -out " + Path("key.der"));
    Run("openssl ec -inform DER -in " + Path("key.der") + " -pubout -outform DER -out " + Path("pub.der"));
    Run("openssl dgst -sha256 -sign " + Path("key.der") + " -keyform DER -out " + Path("sig.der") + " " +
        Path("data.bin"));
    auto key = Read("key.der"), pub = Read("pub.der"), sig = Read("sig.der");
    // Run does not report failure, so a command that failed is caught here by its missing or empty
    // file.
    ASSERT_FALSE(key.empty());
    ASSERT_FALSE(pub.empty());
    ASSERT_FALSE(sig.empty());
    // Both documents have to import and yield a usable public part, the private key file included.
    for (auto *der : {&key, &pub}) {
        tav_byte_cursor c = Cur(*der);
        tav_ecc_key_pair *kp = tav_ecc_key_pair_new_from_asn1(tav_default_allocator(), &c);
        ASSERT_NE(nullptr, kp);
        EXPECT_EQ(0, Verify(kp, Sha256(data), sig));
        tav_ecc_key_pair_release(kp);
    }
}

} // namespace
