// A key and a certificate for a server a test runs on the loopback address, made with the openssl
// command in a folder the caller owns (tests/support/temp_dir.h): for the tests of every layer that
// serve TLS on 127.0.0.1 (nginx, nghttpd, the fakes' --tls-cert) and for the clients that trust it.
// The key is a P-256 one for every caller: no test depends on the key type.
//
// It runs other programs, one after the other; call it from one thread at a time per folder.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quarry_test {

// The files MakeTestCertificate wrote, each inside the folder it was given.
struct TestCertificate {
    std::string key;         // server.key: the server's private key (PEM, not encrypted)
    std::string certificate; // server.pem: the server's certificate for 127.0.0.1 and localhost (PEM)
    // What a client trusts to accept the server: the test authority's certificate (ca.pem) when one
    // issued the server's, else the server's own certificate.
    std::string trusted;
};

// Runs openssl with `args` followed by the options that make a new P-256 key, not encrypted, in `key`.
inline bool OpensslWithNewKey(std::vector<std::string> args, const std::string &key) {
    args.insert(args.begin(), "openssl");
    args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key});
    return RunCommand(args);
}

// Makes in `folder`, which must exist, a P-256 key and a certificate for 127.0.0.1 and localhost, valid
// for two days. Without `authority` the certificate is self-signed (subject "127.0.0.1"); with one, a
// certificate authority of that name is made beside it (ca.key, ca.pem) and issues it, as a
// certificate for a server only. Throws std::runtime_error naming the step that openssl failed.
inline TestCertificate MakeTestCertificate(const std::string &folder, const std::string &authority = "") {
    TestCertificate made;
    made.key = folder + "/server.key";
    made.certificate = folder + "/server.pem";
    const std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
    if (authority.empty()) {
        made.trusted = made.certificate;
        if (!OpensslWithNewKey(
                {"req", "-x509", "-out", made.certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", names},
                made.key))
            throw std::runtime_error("openssl made no self-signed certificate in " + folder);
        return made;
    }
    made.trusted = folder + "/ca.pem";
    if (!OpensslWithNewKey(
            {"req", "-x509", "-out", made.trusted, "-days", "2", "-subj", "/CN=" + authority}, folder + "/ca.key"))
        throw std::runtime_error("openssl made no certificate authority in " + folder);
    const std::string request = folder + "/server.csr", extensions = folder + "/ext.cnf";
    std::ofstream(extensions) << "basicConstraints=CA:FALSE\n" << names << "\n";
    const std::vector<std::string> issue = {
        "openssl",
        "x509",
        "-req",
        "-in",
        request,
        "-CA",
        made.trusted,
        "-CAkey",
        folder + "/ca.key",
        "-CAcreateserial",
        "-out",
        made.certificate,
        "-days",
        "2",
        "-extfile",
        extensions};
    if (!OpensslWithNewKey({"req", "-out", request, "-subj", "/CN=127.0.0.1"}, made.key) || !RunCommand(issue))
        throw std::runtime_error("openssl issued no server certificate in " + folder);
    return made;
}

} // namespace quarry_test
