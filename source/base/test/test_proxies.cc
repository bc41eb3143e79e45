/*
 * Runs real proxy servers as child processes on loopback ports for tests. Each start method picks
 * a port, writes a configuration file or builds a command line, launches the program with a log
 * path in the caller's folder, and waits for the port. A wait that fails leads to another attempt
 * with a fresh port, and success hands the process to the returned object. The caller's folder
 * must exist for tinyproxy, whose configuration is written straight into it.
 */
#include "base/test/test_proxies.h"

#include "base/logging.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace base::test {

namespace {

// Counts per attempt, so three failed attempts can wait up to 3 x 20 = 60 seconds.
constexpr std::chrono::seconds kStartTimeout{20};
// A port picked as free may be taken by someone else before the proxy binds it.
constexpr int kStartAttempts = 3;

} // namespace

// static
std::unique_ptr<TinyProxy> TinyProxy::start(const std::string& dir, const std::string& user,
                                            const std::string& password)
{
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        const uint16_t port = pickFreePort();
        const std::string config = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
        {
            // The enclosing block ends the stream's life, so the configuration is flushed and
            // closed before tinyproxy is started on it.
            std::ofstream file(config);
            file << "Port " << port << "\n"
                 << "Listen 127.0.0.1\n"
                 << "Timeout 60\n"
                 << "MaxClients 50\n"
                 << "Allow 127.0.0.1\n"
                 << "LogLevel Info\n";
            // An empty user leaves out the whole line, and the password is then ignored.
            if (!user.empty())
                file << "BasicAuth " << user << " " << password << "\n";
            if (!file)
                return nullptr;
        }

        auto process = TestProcess::start({"tinyproxy", "-d", "-c", config},
                                          dir + "/tinyproxy-" + std::to_string(port) + ".log");
        // Only a failed wait is retried: a program that cannot be launched would fail on another
        // port too.
        if (!process)
            return nullptr;
        // On failure the process object is destroyed at the end of this pass, before the next port
        // is picked.
        if (waitForTcpPort(port, kStartTimeout, process.get()))
            return std::unique_ptr<TinyProxy>(new TinyProxy(std::move(process), port));
    }
    LOG(ERROR) << "tinyproxy did not start";
    return nullptr;
}

// static
std::unique_ptr<MicroSocks> MicroSocks::start(const std::string& dir, const std::string& user,
                                              const std::string& password)
{
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        const uint16_t port = pickFreePort();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(port)};
        if (!user.empty())
        {
            // User and password are added together, so a password without a user is dropped.
            argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        auto process =
            TestProcess::start(argv, dir + "/microsocks-" + std::to_string(port) + ".log");
        if (!process)
            return nullptr;
        if (waitForTcpPort(port, kStartTimeout, process.get()))
            return std::unique_ptr<MicroSocks>(new MicroSocks(std::move(process), port));
    }
    LOG(ERROR) << "microsocks did not start";
    return nullptr;
}

// static
bool Nginx::available()
{
    // Tests the fixed path that start() runs, without searching PATH.
    return ::access(kProgram, X_OK) == 0;
}

// static
std::unique_ptr<Nginx> Nginx::start(const std::string& dir, const std::string& http_config)
{
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        const uint16_t port = pickFreePort();
        const std::string prefix = dir + "/nginx-" + std::to_string(port);
        // A folder that could not be made shows up below, when the configuration file in it fails
        // to open.
        std::error_code ignored;
        std::filesystem::create_directories(prefix + "/temp", ignored);

        // A fresh copy on each attempt keeps the markers in |http_config|, so a retry can fill in
        // its new port.
        std::string server = http_config;
        for (size_t at = server.find("@PORT@"); at != std::string::npos;
             at = server.find("@PORT@", at))
        {
            server.replace(at, 6, std::to_string(port));
        }

        const std::string config = prefix + "/nginx.conf";
        const std::string error_log = prefix + "/error.log";
        {
            // With daemon and master both off, the process started here is the one that serves, so
            // pid() names the server itself.
            std::ofstream file(config);
            // Everything nginx writes stays in |prefix|: Debian's defaults point into /var.
            file << "daemon off;\n"
                 << "master_process off;\n"
                 << "pid " << prefix << "/nginx.pid;\n"
                 << "error_log " << error_log << " info;\n"
                 << "events { worker_connections 64; }\n"
                 << "http {\n"
                 << "access_log " << prefix << "/access.log;\n"
                 << "client_body_temp_path " << prefix << "/temp/body;\n"
                 << "proxy_temp_path " << prefix << "/temp/proxy;\n"
                 << "fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
                 << "uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
                 << "scgi_temp_path " << prefix << "/temp/scgi;\n"
                 << server << "\n}\n";
            if (!file)
                return nullptr;
        }

        // The -e option sends messages from before the configuration is read to the same error
        // log, where errorLog() finds them.
        auto process = TestProcess::start({kProgram, "-p", prefix, "-e", error_log, "-c", config},
                                          prefix + "/output.txt");
        if (!process)
            return nullptr;
        if (waitForTcpPort(port, kStartTimeout, process.get()))
            return std::unique_ptr<Nginx>(new Nginx(std::move(process), port, error_log));
    }
    LOG(ERROR) << "nginx did not start";
    return nullptr;
}

std::string Nginx::errorLog() const
{
    // Read anew on each call; a file that cannot be opened gives an empty string.
    std::ifstream file(error_log_);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace base::test
