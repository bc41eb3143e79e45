#ifndef BASE_TEST_TEST_CERTIFICATES_H
#define BASE_TEST_TEST_CERTIFICATES_H

#include <string>

namespace base::test {

// A certificate authority and one server certificate it signed, made at test time with the
// openssl tool into a directory the caller owns.
struct TestCertificates
{
    std::string ca_file; // the authority's certificate (PEM), for $ORVINTA_CA_FILE
    std::string ca_key_file;
    std::string cert_file; // the server's certificate (PEM)
    std::string key_file;  // the server's private key (PEM)
};

// Makes the files in |dir| under |prefix|-named files. The server certificate names
// |server_name| and, when it is "localhost", also 127.0.0.1 and ::1. False after a log line when
// the tool fails.
bool makeTestCertificates(const std::string& dir, const std::string& prefix,
                          const std::string& server_name, TestCertificates* certificates);

// Another server certificate from the authority of |authority|, for |server_name|.
bool makeServerCertificate(const TestCertificates& authority, const std::string& dir,
                           const std::string& prefix, const std::string& server_name,
                           TestCertificates* certificates);

// Certificates made once per process in a scratch directory: "localhost" from an authority that
// $ORVINTA_CA_FILE names (set on first use, before any TLS channel exists), a certificate for
// another name from the same authority, and "localhost" from an authority nobody trusts.
const TestCertificates& trustedRelayCertificates();
const TestCertificates& wrongNameRelayCertificates();
const TestCertificates& untrustedRelayCertificates();

} // namespace base::test

#endif // BASE_TEST_TEST_CERTIFICATES_H
