// The scratch environment every benchmark's main sets up first, as the tests' environment does:
// its own installation root, pipe folder and temporary folder, so that nothing a benchmark starts
// reaches the machine's installation, pipes or files, or those of another run.

#ifndef BENCH_BENCH_ENVIRONMENT_H
#define BENCH_BENCH_ENVIRONMENT_H

#include "base/test/scoped_environment_variable.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace bench {

// Makes "<$TMPDIR or /tmp>/orvinta-bench.XXXXXX" with "root" (ORVINTA_ROOT), "ipc"
// (ORVINTA_IPC_DIR) and "tmp" (TMPDIR) and points the variables there; the folder goes and the
// variables come back when the object goes. Programs the benchmark started must have ended by then.
// A benchmark cannot run without it: the constructor ends the process when the folder cannot be
// made. One per process, made first in main, before any thread reads the environment.
class ScratchEnvironment
{
public:
    ScratchEnvironment()
    {
        const char* parent = std::getenv("TMPDIR");
        std::string pattern =
            std::string(parent && *parent ? parent : "/tmp") + "/orvinta-bench.XXXXXX";
        if (!::mkdtemp(pattern.data()))
        {
            std::perror("The benchmark's scratch folder cannot be made");
            std::exit(1);
        }
        path_ = pattern;
        // Agents and helpers that run as another user reach the pipes and temporary files, as in
        // the tests' environment; each folder is the benchmark's own.
        const bool made = ::chmod(path_.c_str(), 0755) == 0 && makeFolder("root", 0755) &&
                          makeFolder("ipc", 01777) && makeFolder("tmp", 01777);
        if (!made)
        {
            std::perror("The benchmark's scratch folders cannot be made");
            removeFolder();
            std::exit(1);
        }
        root_ = std::make_unique<base::test::ScopedEnvironmentVariable>("ORVINTA_ROOT", root());
        ipc_ = std::make_unique<base::test::ScopedEnvironmentVariable>("ORVINTA_IPC_DIR", ipc());
        tmp_ = std::make_unique<base::test::ScopedEnvironmentVariable>("TMPDIR", tmp());
    }

    ~ScratchEnvironment()
    {
        tmp_.reset();
        ipc_.reset();
        root_.reset();
        removeFolder();
    }

    std::string root() const { return path_ + "/root"; }
    std::string ipc() const { return path_ + "/ipc"; }
    std::string tmp() const { return path_ + "/tmp"; }

private:
    bool makeFolder(const char* name, mode_t mode) const
    {
        const std::string folder = path_ + "/" + name;
        // chmod: the umask may have narrowed the mode.
        return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), mode) == 0;
    }

    void removeFolder() const
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
        {
            std::fprintf(stderr, "The benchmark's scratch folder %s stays: %s\n", path_.c_str(),
                         error.message().c_str());
        }
    }

    std::string path_;
    std::unique_ptr<base::test::ScopedEnvironmentVariable> root_;
    std::unique_ptr<base::test::ScopedEnvironmentVariable> ipc_;
    std::unique_ptr<base::test::ScopedEnvironmentVariable> tmp_;

    ScratchEnvironment(const ScratchEnvironment&) = delete;
    ScratchEnvironment& operator=(const ScratchEnvironment&) = delete;
};

} // namespace bench

#endif // BENCH_BENCH_ENVIRONMENT_H
