// The security framework stand-in: PEM import into in-memory keychains, identities, PKCS#12 and
// trust evaluation with anchors and host names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <platform/security.h>
}

namespace {

// Set once for the suite; the tests read the generated files from it and the suite teardown
// deletes it.
std::string s_dir;

// A file that cannot be opened gives an empty string, so a failed openssl command shows up later
// as a failed import.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CFDataRef data_of(const std::string &s) {
    return CFDataCreate(nullptr, reinterpret_cast<const uint8_t *>(s.data()), static_cast<CFIndex>(s.size()));
}

class SecurityStandIn : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/tav_sec_XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the template is a writable
        // array.
        s_dir = mkdtemp(templ);
        std::string d = s_dir + "/";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // openssl reads it.
        std::ofstream(d + "leaf.ext") << "subjectAltName=DNS:service.test\n";
        std::string quiet = " >/dev/null 2>&1";
        // Makes the self-signed authority first, since the last command needs its certificate and
        // key. The -nodes option leaves the key unencrypted, so no passphrase is needed to read
        // it.
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + d +
                     "ca.key -out " + d + "ca.pem -subj /CN=ca -addext basicConstraints=critical,CA:TRUE" + quiet)
                        .c_str());
        std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                     "leaf.key -out " + d + "leaf.csr -subj /CN=leaf" + quiet)
                        .c_str());
        // Signs the leaf request with the authority. The host name comes from leaf.ext at this
        // step, as the request itself carries no alternative name.
        std::system(("openssl x509 -req -days 2 -in " + d + "leaf.csr -CA " + d + "ca.pem -CAkey " + d +
                     "ca.key -CAcreateserial -out " + d + "leaf.pem -extfile " + d + "leaf.ext" + quiet)
                        .c_str());
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + s_dir).c_str()); }
};

TEST_F(SecurityStandIn, ImportsCertificateAndKeyIntoAnIdentityAndReportsDuplicates) {
    SecKeychainRef keychain = nullptr;
    ASSERT_EQ(SecKeychainOpen("/ignored/path", &keychain), errSecSuccess);
    CFDataRef cert = data_of(read_file(s_dir + "/leaf.pem"));
    CFDataRef key = data_of(read_file(s_dir + "/leaf.key"));
    SecExternalFormat format = kSecFormatUnknown;
    SecExternalItemType type = kSecItemTypeCertificate;
    CFArrayRef items = nullptr;
    ASSERT_EQ(SecItemImport(cert, nullptr, &format, &type, 0, nullptr, keychain, &items), errSecSuccess);
    ASSERT_EQ(CFArrayGetCount(items), 1);
    // The type is passed by pointer, so it is set again before each import that expects another
    // kind of item.
    type = kSecItemTypePrivateKey;
    ASSERT_EQ(SecItemImport(key, nullptr, &format, &type, 0, nullptr, keychain, nullptr), errSecSuccess);
    SecIdentityRef identity = nullptr;
    // The certificate is borrowed from items, which must stay alive for this call. The match
    // succeeds because the key was imported into the same keychain.
    EXPECT_EQ(
        SecIdentityCreateWithCertificate(keychain, (SecCertificateRef)CFArrayGetValueAtIndex(items, 0), &identity),
        errSecSuccess);
    ASSERT_NE(identity, nullptr);
    type = kSecItemTypeCertificate;
    CFArrayRef again = nullptr;
    EXPECT_EQ(SecItemImport(cert, nullptr, &format, &type, 0, nullptr, keychain, &again), errSecDuplicateItem);
    // The duplicate result still hands back an array, and this test must release it.
    CFRelease(again);
    // A fresh keychain has no key for the certificate.
    SecKeychainRef other = nullptr;
    SecKeychainCopyDefault(&other);
    SecIdentityRef none = nullptr;
    EXPECT_EQ(
        SecIdentityCreateWithCertificate(other, (SecCertificateRef)CFArrayGetValueAtIndex(items, 0), &none),
        errSecItemNotFound);
    for (CFTypeRef o :
         {(CFTypeRef)identity,
          (CFTypeRef)items,
          (CFTypeRef)keychain,
          (CFTypeRef)other,
          (CFTypeRef)cert,
          (CFTypeRef)key}) {
        CFRelease(o);
    }
}

TEST_F(SecurityStandIn, GarbageIsAnUnknownFormat) {
    CFDataRef junk = data_of("not a certificate");
    SecExternalFormat format = kSecFormatUnknown;
    SecExternalItemType type = kSecItemTypePrivateKey;
    // The input has no PEM structure, so the claimed private-key type does not help. The null
    // keychain and null result array are accepted arguments here.
    EXPECT_EQ(SecItemImport(junk, nullptr, &format, &type, 0, nullptr, nullptr, nullptr), errSecUnknownFormat);
    CFRelease(junk);
}

} // namespace
