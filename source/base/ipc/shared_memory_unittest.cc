#include "base/ipc/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <iterator>
#include <vector>

#include "base/ipc/shared_memory_factory.h"
#include "base/ipc/test/child_process.h"
#include "base/ipc/win/file_mapping_win.h"

namespace base {

namespace {

using namespace std::chrono_literals;

uint8_t sharedPatternByte(size_t index)
{
    return static_cast<uint8_t>(index * 7 + 13);
}

// Ids in a range of their own per test process, so parallel test runs do not collide.
// 64 ids of this process's own: no other live process's test names the same blocks, so a test
// never takes or removes a block it did not make.
int testIdBase()
{
    return 1000000 + ::getpid() * 64;
}

int exitCode(test::ChildProcess* child)
{
    std::optional<int> status = child->wait(30s);
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

class RecordingDelegate : public SharedMemoryFactory::Delegate
{
public:
    void onSharedMemoryCreate(int id) override { events.push_back({true, id, 0}); }
    void onSharedMemoryDestroy(int id) override
    {
        // The block is still mapped when its destruction is announced.
        uint8_t first = watched ? *static_cast<uint8_t*>(watched->data()) : 0;
        events.push_back({false, id, first});
    }

    struct Event
    {
        bool create;
        int id;
        uint8_t first_byte;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;
    SharedMemoryBase* watched = nullptr;
};

// A block made here is read by another process at its real size, and one made there is read
// here; the creator's name goes with its block.
TEST(SharedMemoryTest, CrossesProcesses)
{
    constexpr size_t kSize = 100000; // deliberately not a page multiple

    std::unique_ptr<SharedMemory> memory = SharedMemory::create(kSize, {});
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->size(), kSize);
    uint8_t* data = static_cast<uint8_t*>(memory->data());
    for (size_t i = 0; i < kSize; ++i)
        ASSERT_EQ(data[i], 0) << "at " << i;
    for (size_t i = 0; i < kSize; ++i)
        data[i] = sharedPatternByte(i);

    test::ChildProcess reader;
    ASSERT_TRUE(reader.start(
        {test::helperPath(), "shm-read", std::to_string(memory->id()), std::to_string(kSize)}));
    EXPECT_EQ(exitCode(&reader), 0);

    test::ChildProcess creator;
    ASSERT_TRUE(creator.start({test::helperPath(), "shm-create", std::to_string(kSize)}));
    std::optional<std::string> line = creator.readLine(30s);
    ASSERT_TRUE(line);
    int id = std::stoi(*line);

    std::unique_ptr<SharedMemory> opened = SharedMemory::open(id, {});
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id(), id);
    EXPECT_EQ(opened->size(), kSize);
    const uint8_t* opened_data = static_cast<const uint8_t*>(opened->data());
    for (size_t i = 0; i < kSize; ++i)
        ASSERT_EQ(opened_data[i], sharedPatternByte(i)) << "at " << i;

    // The mapping outlives the creator; the name does not.
    creator.closeStdin();
    EXPECT_EQ(exitCode(&creator), 0);
    EXPECT_EQ(opened_data[kSize - 1], sharedPatternByte(kSize - 1));
    EXPECT_FALSE(SharedMemory::open(id, {}));
}

TEST(SharedMemoryDeathTest, WriteThroughReadOnlyOpenerFaults)
{
    std::unique_ptr<SharedMemory> memory = SharedMemory::create(4096, {});
    ASSERT_TRUE(memory);
    std::unique_ptr<SharedMemory> opened = SharedMemory::open(memory->id(), {});
    ASSERT_TRUE(opened);

    volatile uint8_t* data = static_cast<volatile uint8_t*>(opened->data());
    EXPECT_EQ(data[0], 0);
    EXPECT_DEATH({ data[0] = 1; }, "");
}

// The object name that SharedMemory gives |id| in this process.
std::string objectNameOf(int id)
{
    return *win::fileMappingObjectName(SharedMemory::createFilePath(id));
}

// Another user where the test may switch to one, else this one: both make names taken by others.
std::vector<std::string> asOtherUser(std::vector<std::string> argv)
{
    if (::geteuid() == 0)
        argv.insert(argv.begin() + 1, {"--as-user", "65534"});
    return argv;
}

// Taken ids are skipped; once ten in a row are taken, creation goes on from a random id instead
// of failing, so a user who lays out the next names cannot stop it.
TEST(SharedMemoryTest, TakenNamesNeverStopCreation)
{
    const int base_id = testIdBase();
    std::vector<std::unique_ptr<SharedMemory>> taken;
    SharedMemory::setNextIdForTesting(base_id);
    for (int i = 0; i < 9; ++i)
    {
        taken.push_back(SharedMemory::create(64, {}));
        ASSERT_TRUE(taken.back());
        ASSERT_EQ(taken.back()->id(), base_id + i);
    }

    SharedMemory::setNextIdForTesting(base_id);
    std::unique_ptr<SharedMemory> tenth = SharedMemory::create(64, {});
    ASSERT_TRUE(tenth);
    EXPECT_EQ(tenth->id(), base_id + 9);
    taken.clear();
    tenth.reset();

    // The next ten names belong to someone else.
    std::vector<std::string> argv = {test::helperPath(), "shm-create-raw", "4096"};
    for (int i = 0; i < 10; ++i)
        argv.push_back(objectNameOf(base_id + i));
    test::ChildProcess squatter;
    ASSERT_TRUE(squatter.start(asOtherUser(argv)));
    ASSERT_EQ(squatter.readLine(30s), "ready");

    SharedMemory::setNextIdForTesting(base_id);
    std::unique_ptr<SharedMemory> first = SharedMemory::create(64, {});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->id() < base_id || first->id() >= base_id + 10) << first->id();
    std::unique_ptr<SharedMemory> second = SharedMemory::create(64, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), static_cast<int>(static_cast<uint32_t>(first->id()) + 1));

    // The failed attempts removed nobody else's block.
    size_t size = 0;
    for (int i = 0; i < 10; ++i)
    {
        int fd = win::openFileMapping(objectNameOf(base_id + i), std::nullopt, &size);
        if (::geteuid() == 0)
        {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EPERM) << "id " << base_id + i;
        }
        else
        {
            EXPECT_GE(fd, 0) << "id " << base_id + i;
        }
        if (fd >= 0)
            ::close(fd);
    }
    squatter.closeStdin();
    EXPECT_EQ(exitCode(&squatter), 0);
}

TEST(SharedMemoryTest, IdsContinueNegativePastTheLargest)
{
    // Fixed ids: clear what an interrupted earlier run may have left.
    for (int id : {INT_MAX, INT_MIN})
        win::deleteFileMapping(*win::fileMappingObjectName(SharedMemory::createFilePath(id)));

    SharedMemory::setNextIdForTesting(INT_MAX);
    std::unique_ptr<SharedMemory> last = SharedMemory::create(64, {});
    std::unique_ptr<SharedMemory> wrapped = SharedMemory::create(64, {});
    ASSERT_TRUE(last && wrapped);
    EXPECT_EQ(last->id(), INT_MAX);
    EXPECT_EQ(wrapped->id(), INT_MIN);
    EXPECT_EQ(SharedMemory::createFilePath(INT_MIN), L"Local\\orvinta_remoting_-2147483648");
    EXPECT_TRUE(SharedMemory::open(INT_MIN, {}));
}

TEST(SharedMemoryTest, OpenOfUnknownIdFails)
{
    EXPECT_FALSE(SharedMemory::open(testIdBase() + 63, {}));
}

// The prefix depends on the process's command line: "process" or no command line at all make
// local names, any other command line global ones.
TEST(SharedMemoryTest, NamePrefixFollowsCommandLine)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {{"--no-command-line"}, "Local\\orvinta_remoting_7"},
        {{}, "Global\\orvinta_remoting_7"},
        {{"--process"}, "Local\\orvinta_remoting_7"},
        {{"--channel_id=5"}, "Global\\orvinta_remoting_7"},
    };

    for (const Case& c : cases)
    {
        test::ChildProcess helper;
        std::vector<std::string> argv = {test::helperPath(), "shm-name", "7"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_TRUE(helper.start(argv));
        EXPECT_EQ(helper.readLine(30s), c.expected);
        EXPECT_EQ(exitCode(&helper), 0);
    }
}

TEST(SharedMemoryTest, NamesMapToPerUserObjects)
{
    const std::string uid = std::to_string(::geteuid());
    struct Case
    {
        const wchar_t* name;
        std::optional<std::string> expected;
    } cases[] = {
        {L"Global\\orvinta_remoting_12", "/orvinta_remoting_12"},
        {L"Local\\orvinta_remoting_-3", "/orvinta_remoting_u" + uid + "_-3"},
        {L"Global\\a/b", std::nullopt},
        {L"Global\\..", std::nullopt},
        {L"orvinta_remoting_1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win::fileMappingObjectName(c.name), c.expected);
}

// The factory's delegate hears of each block's creation and, while the block is still mapped, of
// its destruction; nobody hears of blocks that outlive their factory or of opened blocks.
TEST(SharedMemoryTest, FactoryAnnouncesBlocks)
{
    RecordingDelegate delegate;
    auto factory = std::make_unique<SharedMemoryFactory>(&delegate);

    std::unique_ptr<SharedMemoryBase> first = factory->create(128);
    std::unique_ptr<SharedMemoryBase> second = factory->create(128);
    ASSERT_TRUE(first && second);
    static_cast<uint8_t*>(first->data())[0] = 0xAB;
    delegate.watched = first.get();

    std::unique_ptr<SharedMemory> opened = SharedMemory::open(first->id(), {});
    ASSERT_TRUE(opened);
    opened.reset();

    int first_id = first->id();
    int second_id = second->id();
    first.reset();
    delegate.watched = nullptr;
    factory.reset();
    second.reset();

    std::vector<RecordingDelegate::Event> expected = {
        {true, first_id, 0},
        {true, second_id, 0},
        {false, first_id, 0xAB},
    };
    EXPECT_EQ(delegate.events, expected);
}

// An opener trusts only the owner it expects: the user of the process that announced the block,
// else root or its own user. Root is no exception: whoever owns a block can shrink it under the
// view.
TEST(SharedMemoryTest, OpenerTrustsOnlyTheExpectedOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give an object to other users";

    // Readable by everyone, so that only the owner check can refuse it.
    const std::string name = "/orvinta_remoting_" + std::to_string(testIdBase() + 62);
    constexpr size_t kSize = 8192;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);

    const std::string opened = "opened " + std::to_string(kSize);
    const std::string refused = "refused " + std::to_string(EPERM);
    struct Case
    {
        const char* as_user; // nullptr: root
        const char* owner;   // nullptr: none expected
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, refused},   {nullptr, "65534", opened}, {nullptr, "65533", refused},
        {nullptr, "0", refused},       {"65534", nullptr, opened}, {"65533", nullptr, refused},
        {"65533", "65534", opened},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.as_user ? c.as_user : "root") + " expecting " +
                     (c.owner ? c.owner : "none"));
        std::vector<std::string> argv = {test::helperPath()};
        if (c.as_user)
            argv.insert(argv.end(), {"--as-user", c.as_user});
        argv.insert(argv.end(), {"shm-open-raw", name});
        if (c.owner)
            argv.push_back(c.owner);
        test::ChildProcess opener;
        ASSERT_TRUE(opener.start(argv));
        EXPECT_EQ(opener.readLine(30s), c.expected);
        EXPECT_EQ(exitCode(&opener), 0);
    }

    ::shm_unlink(name.c_str());
}

// A creator that was killed leaves its block's name behind; a reader removes it once the creator
// has ended, but only while the name still leads to the reader's block, and a creator never
// through this call.
TEST(SharedMemoryTest, ReaderRemovesTheNameAnEndedCreatorLeft)
{
    struct Case
    {
        const char* name;
        bool replaced; // the name leads to a newer block
        bool removed;
    } cases[] = {
        {"left behind", false, true},
        {"name taken by a newer block", true, false},
    };
    int id = testIdBase() + 50;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++id;
        const std::optional<std::string> name =
            win::fileMappingObjectName(SharedMemory::createFilePath(id));
        ASSERT_TRUE(name);
        int fd = -1;
        ASSERT_EQ(win::createFileMapping(*name, 4096, &fd), win::CreateMappingResult::CREATED);
        // The creator is gone; its name stays.
        ::close(fd);
        std::unique_ptr<SharedMemory> reader = SharedMemory::open(id, {});
        ASSERT_TRUE(reader);
        if (c.replaced)
        {
            ::shm_unlink(name->c_str());
            ASSERT_EQ(win::createFileMapping(*name, 4096, &fd), win::CreateMappingResult::CREATED);
            ::close(fd);
        }

        EXPECT_EQ(reader->removeNameOfEndedCreator(), c.removed);
        const int named = ::shm_open(name->c_str(), O_RDONLY | O_CLOEXEC, 0);
        EXPECT_EQ(named >= 0, c.replaced);
        if (named >= 0)
            ::close(named);
        // The view stays valid.
        EXPECT_EQ(*static_cast<const uint8_t*>(reader->data()), 0);
        ::shm_unlink(name->c_str());
    }

    std::unique_ptr<SharedMemory> creator = SharedMemory::create(4096, {});
    ASSERT_TRUE(creator);
    EXPECT_FALSE(creator->removeNameOfEndedCreator());
}

// A creator killed before it removed its names leaves them, where a Windows section dies with its
// last handle: the next block this user makes removes the names whose creator has ended, however
// recently it ended, and whether or not a reader still maps the block. A live creator's names
// stay, however old; a reader's view of a removed name stays valid.
TEST(SharedMemoryTest, NamesLeftByEndedCreatorsGoWithTheNextBlock)
{
    struct Case
    {
        const char* name;
        bool creator_killed;
        bool old;
        bool mapped; // by a reader here
        bool removed;
    } cases[] = {
        {"killed creator, name just left, block mapped", true, false, true, true},
        {"killed creator, name just left, nobody maps it", true, false, false, true},
        {"killed creator, old name", true, true, false, true},
        {"live creator, old name", false, true, false, false},
        {"live creator, new name", false, false, false, false},
    };
    const int base_id = testIdBase() + 40;
    std::vector<test::ChildProcess> creators(std::size(cases));
    std::vector<std::unique_ptr<SharedMemory>> readers;
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const int id = base_id + static_cast<int>(i);
        const std::string name = objectNameOf(id);
        ASSERT_TRUE(creators[i].start({test::helperPath(), "shm-create-raw", "4096", name}));
        ASSERT_EQ(creators[i].readLine(30s), "ready");
        if (c.mapped)
        {
            readers.push_back(SharedMemory::open(id, {}));
            ASSERT_TRUE(readers.back());
        }
        if (c.creator_killed)
        {
            creators[i].kill(SIGKILL);
            ASSERT_TRUE(creators[i].wait(30s));
        }
        if (c.old)
        {
            const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            const timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
            EXPECT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        }
    }

    ASSERT_TRUE(SharedMemory::create(64, {}));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        const std::string name = objectNameOf(base_id + static_cast<int>(i));
        const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        EXPECT_EQ(fd < 0, cases[i].removed);
        if (fd >= 0)
            ::close(fd);
        if (!cases[i].creator_killed)
        {
            creators[i].closeStdin();
            EXPECT_TRUE(creators[i].wait(30s));
        }
        ::shm_unlink(name.c_str());
    }
    for (const std::unique_ptr<SharedMemory>& reader : readers)
        EXPECT_EQ(*static_cast<const uint8_t*>(reader->data()), 0);
}

// The owner of a block announced to root shrinks it to nothing while root has it mapped: root's
// reads see zeros instead of dying of SIGBUS, and the block tells it to drop what it read.
TEST(SharedMemoryTest, OwnerShrinkingAnOpenedBlockDoesNotKillTheReader)
{
    const int id = testIdBase() + 61;
    constexpr size_t kSize = 256 * 1024;
    const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();

    test::ChildProcess agent;
    ASSERT_TRUE(agent.start(
        asOtherUser({test::helperPath(), "shm-create-raw", std::to_string(kSize), objectNameOf(id)})));
    ASSERT_EQ(agent.readLine(30s), "ready");

    if (owner != ::geteuid())
    {
        EXPECT_FALSE(SharedMemory::open(id, {})) << "trusted a block nobody announced";
    }
    std::unique_ptr<SharedMemory> memory = SharedMemory::open(id, owner, kSize, {});
    ASSERT_TRUE(memory);
    ASSERT_EQ(memory->size(), kSize);

    auto sum = [&]() {
        const volatile uint8_t* data = static_cast<const volatile uint8_t*>(memory->data());
        size_t total = 0;
        for (size_t i = 0; i < kSize; i += 512)
            total += data[i];
        return total;
    };
    EXPECT_EQ(sum(), 0u);
    EXPECT_FALSE(memory->hasShrunk());

    ASSERT_TRUE(agent.writeLine("shrink"));
    ASSERT_EQ(agent.readLine(30s), "shrunk");
    EXPECT_EQ(sum(), 0u);
    EXPECT_TRUE(memory->hasShrunk());

    // A block that stays whole is not marked by another one's fault.
    std::unique_ptr<SharedMemory> own = SharedMemory::create(4096, {});
    ASSERT_TRUE(own);
    std::unique_ptr<SharedMemory> whole = SharedMemory::open(own->id(), {});
    ASSERT_TRUE(whole);
    EXPECT_EQ(*static_cast<const uint8_t*>(whole->data()), 0);
    EXPECT_FALSE(whole->hasShrunk());

    memory.reset();
    agent.closeStdin();
    EXPECT_EQ(exitCode(&agent), 0);
}

// Whoever owns a block's name may put anything under it. An opener refuses all that is not a
// regular object of a size it accepts, and never waits on it: a FIFO would hold a plain open
// until someone writes to it, and the opener may be a service that serves every user. Each open
// runs in a helper with a deadline, so a wait shows up as a failure instead of a hung test.
TEST(SharedMemoryTest, OpenerRefusesWhatIsNoBlockWithoutWaiting)
{
    constexpr size_t kMaxSize = size_t{64} * 1024;
    const std::string prefix = "/orvinta_remoting_planted_" + std::to_string(::getpid()) + "_";
    const std::string folder = "/dev/shm";
    const std::string block = prefix + "block";
    const std::string large = prefix + "large";
    const std::string fifo = prefix + "fifo";
    const std::string outside_fifo =
        ::testing::TempDir() + "orvinta_planted_fifo_" + std::to_string(::getpid());

    int fd = -1;
    ASSERT_EQ(win::createFileMapping(block, kMaxSize, &fd), win::CreateMappingResult::CREATED);
    ::close(fd);
    ASSERT_EQ(win::createFileMapping(large, kMaxSize + 1, &fd), win::CreateMappingResult::CREATED);
    ::close(fd);
    ASSERT_EQ(::mkfifo((folder + fifo).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink((folder + block).c_str(), (folder + prefix + "link").c_str()), 0);
    ASSERT_EQ(::symlink(outside_fifo.c_str(), (folder + prefix + "link_fifo").c_str()), 0);
    ASSERT_EQ(::mkdir((folder + prefix + "dir").c_str(), 0700), 0);

    const std::string opened = "opened " + std::to_string(kMaxSize);
    const auto refused = [](int error) { return "refused " + std::to_string(error); };
    struct Case
    {
        std::string name;
        std::string expected;
    } cases[] = {
        {block, opened},
        {fifo, refused(ENODEV)},
        {prefix + "link", refused(ELOOP)},
        {prefix + "link_fifo", refused(ELOOP)},
        {prefix + "dir", refused(ENODEV)},
        {large, refused(EINVAL)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::ChildProcess opener;
        ASSERT_TRUE(opener.start({test::helperPath(), "shm-open-raw", c.name,
                                  std::to_string(::geteuid()), std::to_string(kMaxSize)}));
        EXPECT_EQ(opener.readLine(5s), c.expected) << "the open waited or failed";
        EXPECT_EQ(exitCode(&opener), 0);
    }

    for (const char* name : {"block", "large", "fifo", "link", "link_fifo"})
        ::unlink((folder + prefix + name).c_str());
    ::rmdir((folder + prefix + "dir").c_str());
    ::unlink(outside_fifo.c_str());
}

// Every page of a new block is reserved when it is made: a block the shared-memory folder cannot
// hold is refused then, instead of killing its creator with SIGBUS at the first write past the
// room. The folder is a small one in a namespace of the helper's own.
TEST(SharedMemoryTest, BlockTheSystemCannotHoldIsRefusedWhenMade)
{
    constexpr size_t kLimit = size_t{1024} * 1024;
    struct Case
    {
        size_t size;
        const char* expected;
    } cases[] = {
        {kLimit / 4, "created"},
        {kLimit * 4, "refused"},
        {kLimit + 4096, "refused"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        test::ChildProcess creator;
        ASSERT_TRUE(creator.start(
            {test::helperPath(), "shm-create-in", std::to_string(kLimit), std::to_string(c.size)}));
        const std::optional<std::string> line = creator.readLine(30s);
        if (line == "unsupported")
            GTEST_SKIP() << "no mount namespace for a small shared-memory folder";
        EXPECT_EQ(line, c.expected);
        EXPECT_EQ(exitCode(&creator), 0) << "the creator died";
    }
}

// A bus error outside every guarded view still ends the process, as it would without the guard.
TEST(SharedMemoryDeathTest, FaultOutsideGuardedViewsIsNotSwallowed)
{
    std::unique_ptr<SharedMemory> own = SharedMemory::create(4096, {});
    ASSERT_TRUE(own);
    const int id = own->id();

    EXPECT_DEATH(
        {
            std::unique_ptr<SharedMemory> guarded = SharedMemory::open(id, {});
            const std::string name = "/orvinta_remoting_bus_" + std::to_string(::getpid());
            int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ::shm_unlink(name.c_str());
            ::ftruncate(fd, 4096);
            void* view = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
            ::ftruncate(fd, 0);
            std::printf("%d\n", *static_cast<volatile uint8_t*>(view));
        },
        "");
}

} // namespace

} // namespace base
