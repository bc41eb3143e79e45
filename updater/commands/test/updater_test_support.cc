/*
 * Builds a small update world on disk and runs the updater binary in it as a child process. The
 * fixture constructor lays out the folders and starts the server; install() and publish() then
 * write the installed and the offered side of an update, both through fileRecord(), so that sizes
 * and hashes match the bytes written. run() goes through UpdaterProcess, which forks, sends both
 * output streams to files and reads them back into an UpdaterResult. The plan passes between test
 * and program as update.json in the update folder.
 */
#include "updater/commands/test/updater_test_support.h"

#include "base/strings/unicode.h"
#include "base/test/test_certificates.h"
#include "base/test/test_process.h"
#include "base/test/wait_until.h"
#include "native/file.h"
#include "updater/util/base64.h"
#include "updater/util/json_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace updater::test {

namespace {

constexpr char kUpdaterProgram[] = ORVINTA_UPDATER_PATH;

} // namespace

// Only CR LF ends a line, and text after the last one is marked so that a missing line break fails
// a comparison: "a\r\nb" gives "a" and "b <no CR LF>", "a\r\n" gives just "a", and empty output
// gives no lines.
std::vector<std::string> UpdaterResult::lines() const
{
    std::vector<std::string> result;
    size_t start = 0;
    for (;;)
    {
        const size_t end = out.find("\r\n", start);
        if (end == std::string::npos)
        {
            if (start < out.size())
                result.push_back(out.substr(start) + " <no CR LF>");
            return result;
        }
        result.push_back(out.substr(start, end - start));
        start = end + 2;
    }
}

UpdaterProcess::UpdaterProcess(const std::vector<std::string>& arguments,
                               const std::string& output_folder, std::optional<uid_t> user)
{
    // Shared by all objects in the test process, so that several runs into one folder get files of
    // their own: run1.out, run2.out and so on.
    static int counter = 0;
    const std::string prefix = output_folder + "/run" + std::to_string(++counter);
    out_file_ = prefix + ".out";
    err_file_ = prefix + ".err";

    std::vector<std::string> argv_text = {user ? staged_.stage(kUpdaterProgram).string()
                                               : std::string(kUpdaterProgram)};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    // These pointers refer to the strings in argv_text, which must not be changed or resized from
    // here until execv() has used them. The list ends with the null pointer that execv() requires.
    std::vector<char*> argv;
    for (std::string& argument : argv_text)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The descriptors close themselves at exec, while the copies made by dup2() do not inherit
    // that flag, so the program keeps the files only as its standard output and error.
    const int out = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0)
    {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The group has to change first: once setuid() has given up root, setgid() would be
        // refused. The user's number serves as the group number too.
        if (user && (setgid(*user) != 0 || setuid(*user) != 0))
            _exit(127);
        execv(argv[0], argv.data());
        // Reached only when execv() failed. _exit() leaves out the exit handlers and buffered
        // output that the child copied from the test process.
        _exit(127);
    }
    close(out);
    close(err);
}

UpdaterProcess::~UpdaterProcess()
{
    // Applies to a process nobody waited for, since wait() resets pid_ to -1. The waitpid() after
    // the kill collects the child so that no zombie stays behind.
    if (pid_ > 0)
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string UpdaterProcess::output() const
{
    return readFile(out_file_);
}

::testing::AssertionResult UpdaterProcess::waitForOutput(const std::string& text) const
{
    // The output file is read anew at each check, and again for the message of a wait that failed.
    return base::test::waitUntil([&] { return output().find(text) != std::string::npos; },
                                 kWaitTimeout, [this] { return "output \"" + output() + "\""; });
}

UpdaterResult UpdaterProcess::wait(std::chrono::seconds timeout)
{
    UpdaterResult result;
    // After a failed fork, or on a second call, there is no child to wait for and the default
    // result with status -1 comes back.
    if (pid_ <= 0)
        return result;
    int status = -1;
    if (const std::optional<int> ended = base::test::waitForChildExit(pid_, timeout))
    {
        status = *ended;
    }
    else
    {
        // The time is up: the child is killed and collected, and status stays -1. What it wrote
        // until then is still returned below.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // From here on the number may belong to another process, so the destructor must not signal it.
    pid_ = -1;
    // A child ended by a signal has no exit code, so the result keeps its -1 as it does after a
    // timeout.
    if (status != -1 && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = readFile(out_file_);
    result.err = readFile(err_file_);
    return result;
}

std::string base64(const std::string& text)
{
    return util::encodeBase64(text);
}

void writeFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so callers cannot tell it from an
    // empty file.
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::map<std::string, std::string> folderContent(const std::string& folder)
{
    std::map<std::string, std::string> content;
    std::error_code error;
    // With the error code form, a folder that does not exist gives the end iterator and thus an
    // empty map instead of an exception. Folders themselves are not recorded, so an empty one
    // leaves no trace in the result.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); ++it)
    {
        if (it->is_regular_file())
            content[std::filesystem::relative(it->path(), folder).string()] = readFile(it->path());
    }
    return content;
}

std::vector<std::string> logMessages(const std::string& path)
{
    const std::string bytes = readFile(path);
    std::u16string text;
    // Joins two bytes, low one first: 0x41 0x04 becomes 0x0441. The casts keep bytes from 0x80 up
    // from being sign-extended, and an odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    {
        text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                      (static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    std::vector<std::string> messages;
    std::istringstream lines(base::utf8FromUtf16(text));
    std::string line;
    while (std::getline(lines, line))
    {
        // Cuts at the first colon followed by a space, so "10:20:30: Copy: done" gives "Copy:
        // done". A line without that separator is kept whole.
        const size_t separator = line.find(": ");
        messages.push_back(separator == std::string::npos ? line : line.substr(separator + 2));
    }
    return messages;
}

std::string md5Of(const std::string& content)
{
    base::test::ScratchDir scratch;
    writeFile(scratch.file("f"), content);
    native::files::File file(scratch.file("f"));
    file.open();
    return file.md5();
}

// The path is recorded as given and the name is its last part: "bin/app" has the name "app". The
// size counts bytes.
data::File fileRecord(const std::string& path, const std::string& content)
{
    data::File record;
    record.path = path;
    record.size = static_cast<int64_t>(content.size());
    record.name = std::filesystem::path(path).filename().string();
    record.hash = md5Of(content);
    return record;
}

::testing::AssertionResult waitFor(const std::function<bool()>& condition)
{
    return base::test::waitUntil(condition, kWaitTimeout);
}

UpdaterTest::UpdaterTest()
{
    // nobody must reach into the scratch folder in the tests that drop to that user.
    chmod(scratch_.path().c_str(), 0755);
    root_ = scratch_.file("root");
    app_dir_ = root_ + "/opt/Kestrava LLC/Orvinta Desktop";
    update_dir_ = scratch_.file("update");
    server_dir_ = scratch_.file("server");
    // The update folder is only named, not created, so a test starts without one.
    std::filesystem::create_directories(app_dir_);
    std::filesystem::create_directories(server_dir_);
    // Child processes inherit this variable; the member keeps it set for as long as the fixture
    // lives.
    root_variable_ = std::make_unique<base::test::ScopedEnvironmentVariable>("ORVINTA_ROOT", root_);

    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    TestUpdateServer::Options options;
    options.root = server_dir_;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    server_ = std::make_unique<TestUpdateServer>(options);
    EXPECT_TRUE(server_->start());
    url_ = server_->url("/desktop");
}

UpdaterTest::~UpdaterTest()
{
    server_->stop();
}

UpdaterResult UpdaterTest::run(const std::vector<std::string>& arguments)
{
    // The temporary process object lives until wait() has returned. Its output files lie beside
    // the application, update and server folders, so they do not show up in folderContent() of
    // those.
    return UpdaterProcess(arguments, scratch_.path()).wait();
}

void UpdaterTest::install(const std::string& name, int32_t code,
                          const std::map<std::string, std::string>& files, const std::string& mode)
{
    data::Distribution installed;
    installed.mode = mode;
    installed.version_name = name;
    installed.version_code = code;
    for (const auto& [path, content] : files)
    {
        writeFile(app_dir_ + "/" + path, content);
        installed.files.push_back(fileRecord(path, content));
    }
    // Written after the loop, and dist.json does not list itself among the files.
    util::writeJsonFile(app_dir_ + "/dist.json", installed);
}

// Entries of |files| are both served and listed in the description, while |part_files| are only
// served: |parts| goes into the description as the caller built it, so the two must be kept in
// step by the test. The returned description is the one that was written.
data::Distribution UpdaterTest::publish(const std::string& name, int32_t code,
                                        const std::map<std::string, std::string>& files,
                                        const std::vector<data::PartsData>& parts,
                                        const std::map<std::string, std::string>& part_files,
                                        bool required, const std::string& mode)
{
    data::Distribution offered;
    offered.required = required;
    offered.mode = mode;
    offered.version_name = name;
    offered.version_code = code;
    offered.parts = parts;
    for (const auto& [path, content] : files)
    {
        writeFile(server_dir_ + downloadPath(name, code, path, mode), content);
        offered.files.push_back(fileRecord(path, content));
    }
    for (const auto& [path, content] : part_files)
        writeFile(server_dir_ + downloadPath(name, code, path, mode), content);
    // There is one description per mode, so publishing again in the same mode replaces it, while
    // the files of the earlier version stay available under their own path.
    util::writeJsonFile(server_dir_ + versionPath(mode), offered);
    return offered;
}

std::string UpdaterTest::downloadPath(const std::string& name, int32_t code,
                                      const std::string& path, const std::string& mode) const
{
    // Version "1.2" with code 7 and path "bin/app" in mode "stable" gives
    // "/desktop/linux/stable/versions/1.2.7/Velmora/bin/app".
    return "/desktop/linux/" + mode + "/versions/" + name + "." + std::to_string(code) +
           "/Velmora/" + path;
}

std::string UpdaterTest::versionPath(const std::string& mode) const
{
    return "/desktop/linux/" + mode + "/last/version";
}

std::vector<std::string> UpdaterTest::checkArguments(std::vector<std::string> extra) const
{
    // The folders are passed as Base64 and the address as plain text; |extra| comes last.
    std::vector<std::string> arguments = {"check-update", "-a", base64(app_dir_), "-i",
                                          base64(update_dir_), "-u", url_, "-c", "true"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::vector<std::string> UpdaterTest::downloadArguments(std::vector<std::string> extra) const
{
    std::vector<std::string> arguments = {"download-update", "-i", base64(update_dir_), "-u", url_,
                                          "-c", "true"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::optional<data::UpdateDescription> UpdaterTest::plan() const
{
    return util::readJsonFile<data::UpdateDescription>(update_dir_ + "/update.json");
}

void UpdaterTest::writePlan(const data::UpdateDescription& plan) const
{
    util::writeJsonFile(update_dir_ + "/update.json", plan);
}

std::vector<std::string> UpdaterTest::requestsFor(const std::string& path) const
{
    std::vector<std::string> result;
    for (const TestUpdateServer::Request& request : server_->requests())
    {
        // The comparison uses the path without its query, while the result is cut from the full
        // target, so "/a?try=2" is found for "/a" and returned with its query.
        if (request.path == path)
            result.push_back(request.target.substr(request.target.find(path)));
    }
    return result;
}

} // namespace updater::test
