#include "base/test/test_proxies.h"

#include "base/logging.h"

#include <chrono>
#include <fstream>

namespace base::test {

namespace {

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
            std::ofstream file(config);
            file << "Port " << port << "\n"
                 << "Listen 127.0.0.1\n"
                 << "Timeout 60\n"
                 << "MaxClients 50\n"
                 << "Allow 127.0.0.1\n"
                 << "LogLevel Info\n";
            if (!user.empty())
                file << "BasicAuth " << user << " " << password << "\n";
            if (!file)
                return nullptr;
        }

        auto process = TestProcess::start({"tinyproxy", "-d", "-c", config},
                                          dir + "/tinyproxy-" + std::to_string(port) + ".log");
        if (!process)
            return nullptr;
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

} // namespace base::test
