/*
 * Makes throwaway certificate authorities and server certificates by running the openssl tool as a
 * child process. Making an authority ends in the signing function, which can be called again with
 * that authority for a further server name. The accessors at the end share one set, made by
 * whichever of them is called first; that call also points the environment at the trusted
 * authority, so it must come before anything reads the variable.
 */
#include "base/test/test_certificates.h"

#include "base/logging.h"
#include "base/test/test_process.h"
#include "base/test/scratch_dir.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>

namespace base::test {

namespace {

constexpr std::chrono::seconds kToolTimeout{60};

bool runOpenssl(const std::vector<std::string>& args, const std::string& log_file)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<TestProcess> process = TestProcess::start(argv, log_file);
    if (!process)
        return false;
    // A signal and a time-out both give -1 and so count as failure; a tool still running then is
    // ended when |process| goes out of scope.
    const int exit_code = process->waitForExit(kToolTimeout);
    if (exit_code != 0)
    {
        LOG(ERROR) << "openssl " << args.front() << " failed (" << exit_code << "), see "
                   << log_file;
        return false;
    }
    return true;
}

} // namespace

bool makeTestCertificates(const std::string& dir, const std::string& prefix,
                          const std::string& server_name, TestCertificates* certificates)
{
    const std::string base = dir + "/" + prefix;
    const std::string ca_key = base + "-ca.key";
    const std::string ca_cert = base + "-ca.pem";
    const std::string log = base + "-openssl.log";

    if (!runOpenssl(
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj",
             "/CN=Orvinta Test CA " + prefix, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            log))
        return false;

    TestCertificates authority;
    authority.ca_file = ca_cert;
    authority.ca_key_file = ca_key;
    return makeServerCertificate(authority, dir, prefix, server_name, certificates);
}

bool makeServerCertificate(const TestCertificates& authority, const std::string& dir,
                           const std::string& prefix, const std::string& server_name,
                           TestCertificates* certificates)
{
    const std::string base = dir + "/" + prefix;
    const std::string ca_key = authority.ca_key_file;
    const std::string ca_cert = authority.ca_file;
    const std::string key = base + "-server.key";
    const std::string csr = base + "-server.csr";
    const std::string cert = base + "-server.pem";
    const std::string ext = base + "-server.ext";
    const std::string log = base + "-openssl.log";

    std::string alt_names = "DNS:" + server_name;
    if (server_name == "localhost")
        alt_names += ",IP:127.0.0.1,IP:::1";
    {
        // The inner block closes the file before the signing step reads it by name.
        std::ofstream file(ext);
        file << "subjectAltName=" << alt_names << "\n"
             << "basicConstraints=CA:FALSE\n"
             << "keyUsage=digitalSignature,keyEncipherment\n"
             << "extendedKeyUsage=serverAuth\n";
        if (!file)
            return false;
    }

    if (!runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", csr, "-subj", "/CN=" + server_name},
                    log))
        return false;

    // The extensions come from |ext|, not from the request. -CAcreateserial makes the authority's
    // serial number file when there is none yet.
    if (!runOpenssl({"x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                     "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext},
                    log))
        return false;

    // Filled in only once every step has succeeded; a failure leaves the caller's struct as it
    // was.
    certificates->ca_file = ca_cert;
    certificates->ca_key_file = ca_key;
    certificates->cert_file = cert;
    certificates->key_file = key;
    return true;
}

namespace {

struct ProcessCertificates
{
    ProcessCertificates()
    {
        CHECK(!dir.path().empty());
        CHECK(makeTestCertificates(dir.path(), "trusted", "localhost", &trusted));
        // Signed by the authority just made, so |trusted| must be filled first. The prefixes
        // differ because they name the files in the shared directory.
        CHECK(
            makeServerCertificate(trusted, dir.path(), "other-name", "relay.invalid", &wrong_name));
        CHECK(makeTestCertificates(dir.path(), "untrusted", "localhost", &untrusted));
        setenv("ORVINTA_CA_FILE", trusted.ca_file.c_str(), 1);
    }

    ScratchDir dir;
    TestCertificates trusted;
    TestCertificates wrong_name;
    TestCertificates untrusted;
};

const ProcessCertificates& processCertificates()
{
    // Constructed once, even when several threads make the first call.
    static const ProcessCertificates certificates;
    return certificates;
}

} // namespace

const TestCertificates& trustedRelayCertificates()
{
    return processCertificates().trusted;
}

const TestCertificates& wrongNameRelayCertificates()
{
    return processCertificates().wrong_name;
}

const TestCertificates& untrustedRelayCertificates()
{
    return processCertificates().untrusted;
}

} // namespace base::test
