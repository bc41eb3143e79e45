/*
 * Exercises RegistryKey end to end against the file-backed store, checking error codes, stored
 * values and the files left on disk. The fixture points ORVINTA_ROOT at a scratch directory, so
 * paths from RegistryStore::rootDirectory() land there. Where RegistryKey cannot produce a state,
 * the tests go beneath it: raw values through RegistryStore, damage written straight into a values
 * file, locks taken with flock. Two tests fork a second process, since the store's lock has to
 * work between processes and users; there the parent does the asserting and must reap its child.
 */
#include "base/win/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/registry_store.h"

namespace base::win {

namespace {

// Names are folded before they become directories, so this key lives in software/orvinta/test
// below the top-level key's directory.
constexpr wchar_t kKey[] = L"SOFTWARE\\Orvinta\\Test";

class RegistryKeyTest : public testing::Test
{
protected:
    // With an empty root the store path would be the machine's own /var/lib/orvinta/registry. A
    // fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(root_.empty()); }

    // Writes a value of any type and size, as another program could have left it.
    void writeRaw(const std::wstring& name, uint32_t type, std::vector<uint8_t> data)
    {
        // The key is made when missing, so no RegistryKey has to be open. A failed ASSERT returns
        // from this helper only; the calling test goes on.
        std::string directory;
        ASSERT_EQ(RegistryStore::keyDirectory("HKEY_LOCAL_MACHINE", kKey, true, &directory),
                  kErrorSuccess);
        RegistryValue value;
        value.type = type;
        value.data = std::move(data);
        ASSERT_EQ(RegistryStore::writeValue(directory, name, value), kErrorSuccess);
    }

    // Puts the low byte first: 'a' (0x61) becomes 61 00. Only the low 16 bits of a character are
    // kept, so the text must stay within U+FFFF. |terminated| adds two zero bytes, which count
    // towards the length limit when the value is read.
    static std::vector<uint8_t> utf16Le(const std::wstring& text, bool terminated = true)
    {
        std::vector<uint8_t> data;
        for (wchar_t ch : text)
        {
            data.push_back(static_cast<uint8_t>(ch));
            data.push_back(static_cast<uint8_t>(ch >> 8));
        }
        if (terminated)
            data.insert(data.end(), {0, 0});
        return data;
    }

    // The order of these members matters: the variable and root_ are initialised from scratch_,
    // and the variable is destroyed before the directory it names.
    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_variable_{"ORVINTA_ROOT", scratch_.path()};
    const std::string root_ = scratch_.path();
};

TEST_F(RegistryKeyTest, ValuesSurviveReopenWithAnyCase)
{
    RegistryKey key;
    EXPECT_EQ(key.open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), kErrorFileNotFound);
    EXPECT_FALSE(key.isValid());

    ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), kErrorSuccess);
    // The top bit is set and the four bytes differ, so a sign or byte order mistake would change
    // the number.
    EXPECT_EQ(key.writeValue(L"Count", 0xDEADBEEFu), kErrorSuccess);
    EXPECT_EQ(key.writeValue(L"Name", L"Grüße"), kErrorSuccess);
    EXPECT_EQ(key.writeValue(L"", L"default"), kErrorSuccess);
    // Folds to the same map key as "Name", so it replaces that value instead of adding a second
    // one.
    EXPECT_EQ(key.writeValue(L"name", L"replaced"), kErrorSuccess);
    key.close();
    EXPECT_FALSE(key.isValid());

    RegistryKey reopened;
    ASSERT_EQ(reopened.open(HKEY_LOCAL_MACHINE, L"software\\ORVINTA\\test", KEY_READ),
              kErrorSuccess);
    uint32_t count = 0;
    EXPECT_EQ(reopened.readValueDW(L"COUNT", &count), kErrorSuccess);
    EXPECT_EQ(count, 0xDEADBEEFu);
    std::wstring text;
    EXPECT_EQ(reopened.readValue(L"Name", &text), kErrorSuccess);
    EXPECT_EQ(text, L"replaced");
    EXPECT_EQ(reopened.readValue(L"", &text), kErrorSuccess);
    EXPECT_EQ(text, L"default");
    EXPECT_EQ(reopened.readValue(L"Missing", &text), kErrorFileNotFound);

    // A key opened relative to an open key.
    RegistryKey parent;
    ASSERT_EQ(parent.open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvinta", KEY_READ), kErrorSuccess);
    RegistryKey child;
    ASSERT_EQ(child.open(parent.handle(), L"Test", KEY_READ), kErrorSuccess);
    EXPECT_EQ(child.readValueDW(L"Count", &count), kErrorSuccess);

    // Moving hands the key over.
    RegistryKey moved(std::move(child));
    EXPECT_TRUE(moved.isValid());
    EXPECT_FALSE(child.isValid());
}

TEST_F(RegistryKeyTest, ReadRules)
{
    ::setenv("ORVINTA_REGISTRY_TEST_DIR", "/opt/x", 1);
    writeRaw(L"dword", kRegDword, {1, 0, 0, 0});
    // The type alone is not enough: a REG_DWORD of 8 bytes has to be refused by readValueDW.
    writeRaw(L"dword8", kRegDword, {1, 0, 0, 0, 0, 0, 0, 0});
    writeRaw(L"binary4", kRegBinary, {2, 0, 0, 0});
    writeRaw(L"qword", kRegQword, {3, 0, 0, 0, 0, 0, 0, 0});
    writeRaw(L"expand", kRegExpandSz, utf16Le(L"%ORVINTA_REGISTRY_TEST_DIR%\\bin;%UNSET_VAR_X%"));
    // The stored text is only 28 characters; its variable, set after this write, expands to 1100.
    // The 1024 limit therefore applies to the expanded text, and expansion happens on reading.
    writeRaw(L"expand_long", kRegExpandSz, utf16Le(L"%ORVINTA_REGISTRY_TEST_LONG%"));
    // Exactly at the limit: 1024 units without a terminator. The next value has 1024 letters plus
    // the terminator, 1025 units, and is refused.
    writeRaw(L"full", kRegSz, utf16Le(std::wstring(1024, L'a'), false));
    writeRaw(L"too_long", kRegSz, utf16Le(std::wstring(1024, L'b')));
    writeRaw(L"multi", kRegMultiSz, utf16Le(L"a"));
    ::setenv("ORVINTA_REGISTRY_TEST_LONG", std::string(1100, 'c').c_str(), 1);

    RegistryKey key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), kErrorSuccess);

    struct TextCase
    {
        const wchar_t* name;
        int32_t result;
        std::wstring text;
    } text_cases[] = {
        {L"dword", kErrorCantRead, L"unchanged"},
        {L"multi", kErrorCantRead, L"unchanged"},
        {L"expand", kErrorSuccess, L"/opt/x\\bin;%UNSET_VAR_X%"},
        {L"expand_long", kErrorMoreData, L"unchanged"},
        {L"full", kErrorSuccess, std::wstring(1024, L'a')},
        {L"too_long", kErrorMoreData, L"unchanged"},
    };
    for (const TextCase& c : text_cases)
    {
        SCOPED_TRACE(testing::Message() << c.name);
        // Set afresh for each case, so a refused read that touched its output, or text left from
        // the case before, would show.
        std::wstring text = L"unchanged";
        EXPECT_EQ(key.readValue(c.name, &text), c.result);
        EXPECT_EQ(text, c.text);
    }

    struct DwordCase
    {
        const wchar_t* name;
        bool ok;
        uint32_t value;
    } dword_cases[] = {
        {L"dword", true, 1},  {L"binary4", true, 2}, {L"dword8", false, 0},
        {L"qword", false, 0}, {L"expand", false, 0},
    };
    for (const DwordCase& c : dword_cases)
    {
        SCOPED_TRACE(testing::Message() << c.name);
        uint32_t value = 0;
        // Only success or failure is compared here; the exact error code is left open.
        EXPECT_EQ(key.readValueDW(c.name, &value) == kErrorSuccess, c.ok);
        EXPECT_EQ(value, c.value);
    }
    ::unsetenv("ORVINTA_REGISTRY_TEST_DIR");
    ::unsetenv("ORVINTA_REGISTRY_TEST_LONG");
}

TEST_F(RegistryKeyTest, AccessAndHandleErrors)
{
    RegistryKey closed;
    std::wstring text;
    EXPECT_EQ(closed.readValue(L"x", &text), kErrorInvalidHandle);
    EXPECT_EQ(closed.writeValue(L"x", 1u), kErrorInvalidHandle);

    RegistryKey key;
    // Access belongs to the handle, not to the key: even the handle that created the key cannot
    // write, as KEY_READ (0x20019) lacks the KEY_SET_VALUE bit (0x0002).
    ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, kKey, KEY_READ), kErrorSuccess);
    EXPECT_EQ(key.writeValue(L"x", 1u), kRegistryErrorAccessDenied);
    EXPECT_EQ(key.writeValue(L"x", L"text"), kRegistryErrorAccessDenied);

    RegistryKey write_only;
    ASSERT_EQ(write_only.open(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE), kErrorSuccess);
    EXPECT_EQ(write_only.writeValue(L"x", 1u), kErrorSuccess);
    uint32_t value;
    EXPECT_EQ(write_only.readValueDW(L"x", &value), kRegistryErrorAccessDenied);
}

// Key names cannot reach outside the store.
TEST_F(RegistryKeyTest, KeyNamesStayInsideTheStore)
{
    RegistryKey key;
    // Splits at the backslashes only. A leading dot and any slash are escaped, so ".." becomes
    // "%2E.", "escape/../x" becomes "escape%2F..%2Fx" and ".hidden" becomes "%2Ehidden": five
    // nested directories, with no step upwards.
    ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, L"..\\..\\..\\escape/../x\\.hidden", KEY_ALL_ACCESS),
              kErrorSuccess);
    ASSERT_EQ(key.writeValue(L"v", 1u), kErrorSuccess);

    std::string store = RegistryStore::rootDirectory();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    {
        std::string path = entry.path().string();
        // The walk starts above the store, so it also meets the store's parents, such as "var" and
        // "var/lib". Hence the prefix test in both directions: an entry is inside the store or on
        // the way to it.
        EXPECT_EQ(
            path.compare(0, store.size(), store) == 0 || store.compare(0, path.size(), path) == 0,
            true)
            << path;
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

// A values file that was damaged is reported and left as it is, not overwritten.
TEST_F(RegistryKeyTest, CorruptValuesFileIsNotReplaced)
{
    RegistryKey key;
    ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), kErrorSuccess);
    ASSERT_EQ(key.writeValue(L"a", 1u), kErrorSuccess);

    std::string directory;
    ASSERT_EQ(RegistryStore::keyDirectory("HKEY_LOCAL_MACHINE", kKey, false, &directory),
              kErrorSuccess);
    const std::string path = directory + "/.values";
    {
        // The added line has one space where parseValues needs two, so the whole file is refused,
        // although the line for "a" is intact. The block closes the stream, which puts the line on
        // disk before the file is read back.
        std::ofstream file(path, std::ios::app);
        file << "zz not-a-number\n";
    }
    std::ifstream before_file(path);
    std::string before((std::istreambuf_iterator<char>(before_file)), {});

    uint32_t value;
    EXPECT_EQ(key.readValueDW(L"a", &value), kErrorBadDb);
    // A write loads the present values first and stops at the parse error, before anything is
    // stored.
    EXPECT_EQ(key.writeValue(L"b", 2u), kErrorBadDb);

    std::ifstream after_file(path);
    std::string after((std::istreambuf_iterator<char>(after_file)), {});
    EXPECT_EQ(before, after);
}

// Two processes writing the same key at once lose nothing and leave a readable file.
TEST_F(RegistryKeyTest, ConcurrentWritersFromTwoProcesses)
{
    constexpr uint32_t kWrites = 200;
    {
        // The key must exist before the fork, as writeAll only opens it.
        RegistryKey key;
        ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), kErrorSuccess);
    }

    auto writeAll = [](const wchar_t* prefix) {
        RegistryKey key;
        if (key.open(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE) != kErrorSuccess)
            return false;
        for (uint32_t i = 0; i < kWrites; ++i)
        {
            // One write loads, changes and replaces the whole file. Without the lock around these
            // steps, one process could put back an older set of values and lose the other's.
            if (key.writeValue(prefix + std::to_wstring(i), i) != kErrorSuccess)
                return false;
        }
        return true;
    };

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status. _exit also skips destructors, so the child does not tear down
    // its copy of the fixture.
    if (child == 0)
        ::_exit(writeAll(L"child") ? 0 : 1);

    // EXPECT rather than ASSERT, so that the child is still reaped after a failure.
    EXPECT_TRUE(writeAll(L"parent"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    RegistryKey key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), kErrorSuccess);
    for (const wchar_t* prefix : {L"child", L"parent"})
    {
        for (uint32_t i = 0; i < kWrites; ++i)
        {
            // Lies outside the written range 0 to 199, so an untouched output cannot pass for a
            // value.
            uint32_t value = ~0u;
            ASSERT_EQ(key.readValueDW(prefix + std::to_wstring(i), &value), kErrorSuccess)
                << prefix << i;
            EXPECT_EQ(value, i);
        }
    }
}

// Another user cannot hold up root's writers: it may lock every file and folder of the store it
// can open, and root still writes at once. A writer of our own that holds the lock too long makes
// the next one fail with a clear error instead of waiting for ever.
TEST_F(RegistryKeyTest, OnlyTheStoresOwnWritersShareItsLock)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to start a process as another user";
    constexpr uid_t kNobody = 65534;
    // Lets the other user enter the scratch directory; otherwise it could reach nothing to lock
    // and the test would prove nothing.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    {
        RegistryKey key;
        ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), kErrorSuccess);
        // This write also creates the lock folder and lock file, so they are there for the child
        // to try.
        ASSERT_EQ(key.writeValue(L"Before", 1u), kErrorSuccess);
    }

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        // The group goes first: once the user ID is given up, the process may no longer change its
        // group.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(1);
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 RegistryStore::rootDirectory(),
                 std::filesystem::directory_options::skip_permission_denied, error))
        {
            // The descriptors are left open on purpose, as closing one would drop its lock.
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::flock(fd, LOCK_EX | LOCK_NB);
        }
        // The iterator does not yield the directory it starts from, so the store's root is locked
        // separately.
        const int fd = ::open(RegistryStore::rootDirectory().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::flock(fd, LOCK_EX | LOCK_NB);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has taken what locks it can. If the child exits early, the read
    // answers 0 because the parent has closed its own write end, and the test stops here.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    RegistryKey key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), kErrorSuccess);
    // Should the write wait for the other user, the other user goes after a while, so the test
    // fails instead of hanging.
    std::promise<void> written;
    // Kills the child in either case, after the write or after 3 s. That is below the 5 s lock
    // timeout, so a blocked write could still succeed once the child is gone; the 2 s bound below
    // is what catches it.
    std::thread watchdog([&, done = written.get_future()]() {
        done.wait_for(std::chrono::seconds(3));
        ::kill(child, SIGKILL);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(key.writeValue(L"After", 2u), kErrorSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    written.set_value();
    // The child sleeps until it is killed, so the watchdog must have finished before waitpid; the
    // child is not yet reaped then, so its process ID still belongs to it.
    watchdog.join();
    ::waitpid(child, nullptr, 0);
    uint32_t value = 0;
    EXPECT_EQ(key.readValueDW(L"After", &value), kErrorSuccess);
    EXPECT_EQ(value, 2u);

    // The lock is closed to everybody else.
    struct stat info;
    const std::string lock_directory = RegistryStore::rootDirectory() + "/.lock.d";
    ASSERT_EQ(::lstat(lock_directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((lock_directory + "/lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // One of our own writers that never lets go: the next write gives up, the value stays.
    const int held = ::open((lock_directory + "/lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Waits out the full 5 s. The reads that follow return at once, as readers take no lock.
    EXPECT_EQ(key.writeValue(L"After", 3u), kErrorCantWrite);
    EXPECT_EQ(key.readValueDW(L"After", &value), kErrorSuccess);
    EXPECT_EQ(value, 2u);
    ::close(held);
    // The thread left over from the abandoned wait may get the lock first; it closes its
    // descriptor straight away, which lets this write through.
    EXPECT_EQ(key.writeValue(L"After", 3u), kErrorSuccess);
}

TEST_F(RegistryKeyTest, DeleteValuesAndKeyTrees)
{
    RegistryKey key;
    ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), kErrorSuccess);
    ASSERT_EQ(key.writeValue(L"Keep", 1u), kErrorSuccess);
    ASSERT_EQ(key.writeValue(L"Drop", 2u), kErrorSuccess);
    EXPECT_EQ(key.deleteValue(L"DROP"), kErrorSuccess);
    EXPECT_EQ(key.deleteValue(L"Drop"), kErrorFileNotFound);
    uint32_t value = 0;
    EXPECT_EQ(key.readValueDW(L"Keep", &value), kErrorSuccess);
    EXPECT_EQ(key.readValueDW(L"Drop", &value), kErrorFileNotFound);

    RegistryKey read_only;
    ASSERT_EQ(read_only.open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), kErrorSuccess);
    EXPECT_EQ(read_only.deleteValue(L"Keep"), kRegistryErrorAccessDenied);

    // A tree goes with its sub-keys; its sibling and anything a link inside it points to stay.
    RegistryKey sibling;
    ASSERT_EQ(sibling.create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvinta\\Other", KEY_ALL_ACCESS),
              kErrorSuccess);
    RegistryKey child;
    ASSERT_EQ(
        child.create(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\Child\\Deeper", KEY_ALL_ACCESS),
        kErrorSuccess);
    ASSERT_EQ(child.writeValue(L"x", 3u), kErrorSuccess);
    const std::string outside = scratch_.file("outside");
    ASSERT_TRUE(std::ofstream(outside) << "x");
    std::string directory;
    ASSERT_EQ(RegistryStore::keyDirectory("HKEY_LOCAL_MACHINE", kKey, false, &directory),
              kErrorSuccess);
    // The link leads to the scratch directory, which holds both the outside file and the store
    // itself. Following it would delete far more than the key; only the link may go.
    ASSERT_EQ(::symlink(scratch_.path().c_str(), (directory + "/link").c_str()), 0);

    EXPECT_EQ(deleteRegistryTree(HKEY_LOCAL_MACHINE, L"software\\orvinta\\test"), kErrorSuccess);
    EXPECT_EQ(key.open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), kErrorFileNotFound);
    EXPECT_EQ(sibling.open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvinta\\Other", KEY_READ),
              kErrorSuccess);
    EXPECT_TRUE(std::ifstream(outside).is_open());

    EXPECT_EQ(deleteRegistryTree(HKEY_LOCAL_MACHINE, kKey), kErrorFileNotFound);
    // An empty sub-key would name the directory of HKEY_LOCAL_MACHINE itself, and so everything
    // below it.
    EXPECT_EQ(deleteRegistryTree(HKEY_LOCAL_MACHINE, L""), kRegistryErrorInvalidParameter);
}

} // namespace

} // namespace base::win
