/*
 * Creates a short-lived certificate authority and one server certificate signed by it, by running
 * the openssl program. makeTestCertificates writes the extension file, then makes the authority,
 * the server's key and request, and at last the signed certificate. That last step reads files
 * from all the earlier ones, so the first failure ends the work. runOpenssl starts one command and
 * waits for it.
 */
#include "base/net/test/test_certificates.h"

#include "base/logging.h"
#include "base/net/test/test_process.h"

#include <chrono>
#include <fstream>

namespace base::test {

namespace {

constexpr std::chrono::seconds kToolTimeout{ 60 };

bool runOpenssl(const std::vector<std::string>& args, const std::string& log_file)
{
    std::vector<std::string> argv = { "openssl" };
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<TestProcess> process = TestProcess::start(argv, log_file);
    if (!process)
        return false;
    const int exit_code = process->waitForExit(kToolTimeout);
    if (exit_code != 0)
    {
        // args must not be empty: its first entry, the subcommand, names the failed step in the
        // log.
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
    const std::string key = base + "-server.key";
    const std::string csr = base + "-server.csr";
    const std::string cert = base + "-server.pem";
    const std::string ext = base + "-server.ext";
    const std::string log = base + "-openssl.log";

    std::string alt_names = "DNS:" + server_name;
    if (server_name == "localhost")
        alt_names += ",IP:127.0.0.1,IP:::1";
    {
        // The inner scope closes the file, which flushes it before openssl reads it.
        std::ofstream file(ext);
        file << "subjectAltName=" << alt_names << "\n"
             << "basicConstraints=CA:FALSE\n"
             << "keyUsage=digitalSignature,keyEncipherment\n"
             << "extendedKeyUsage=serverAuth\n";
        if (!file)
            return false;
    }

    if (!runOpenssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj",
                      "/CN=Orvinta Test CA " + prefix, "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign" },
                    log))
        return false;

    if (!runOpenssl({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + server_name },
                    log))
        return false;

    // By default openssl x509 -req does not copy extensions from the request, so the names come in
    // through -extfile.
    if (!runOpenssl({ "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext },
                    log))
        return false;

    // Filled in only on success; after a failure the caller's struct is unchanged.
    certificates->ca_file = ca_cert;
    certificates->cert_file = cert;
    certificates->key_file = key;
    return true;
}

} // namespace base::test
