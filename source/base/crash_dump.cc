#include "base/crash_dump.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <vector>

#include "base/log_folder.h"
#include "base/strings/unicode.h"

// Everything reached from the signal handler uses raw system calls: they are async-signal-safe,
// and unlike the libc wrappers they are not intercepted by the sanitizers, which would refuse to
// copy memory that holds poisoned bytes (heap redzones are part of a full dump).
//
// The process's mappings are read only through the kernel (write() from them, pread() of
// /proc/self/mem), never by a load of our own: the kernel answers EFAULT or EIO for a page that
// cannot be read, where a load ends the process inside the handler, before any of the dump is
// written. Such pages are ordinary: a file mapping whose file was cut short under the process
// (SIGBUS), and under ThreadSanitizer the sanitizer's own mappings inside its shadow range,
// whose instrumented loads look up a shadow of the shadow that is not mapped (SIGSEGV).

namespace base {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Two processes of one program crashing in the same millisecond: the later one takes the next
// millisecond rather than overwrite or give up.
constexpr int kMaxCreateAttempts = 16;

// Enough for the writer's own frames and the sanitizers' bookkeeping.
constexpr size_t kAltStackSize = 64 * 1024;

// Mappings beyond this count are left out of the dump (vm.max_map_count is 65530; a process of
// this system has a few hundred).
constexpr size_t kMaxMappings = 8192;
// Room for the file names of the mapped-files note.
constexpr size_t kFileNamesSize = 512 * 1024;
constexpr size_t kLineBufferSize = 64 * 1024;
constexpr size_t kAuxvSize = 4096;
constexpr size_t kPathSize = 4096;
// Memory is copied to the file in pieces of this size; a piece that cannot be read is retried
// page by page and the unreadable pages are written as zeros.
constexpr size_t kCopyChunk = 1024 * 1024;
constexpr size_t kPageSize = 4096;

// Notes that gdb and elfutils read from a core file, by their type numbers.
constexpr uint32_t kNotePrStatus = 1;
constexpr uint32_t kNotePrFpReg = 2;
constexpr uint32_t kNotePrPsInfo = 3;
constexpr uint32_t kNoteAuxv = 6;
constexpr uint32_t kNoteSigInfo = 0x53494749;
constexpr uint32_t kNoteFile = 0x46494c45;

struct Mapping
{
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint64_t dump_size;
    uint32_t name_offset; // into g_file_names; valid when has_file
    uint32_t flags;       // PF_R, PF_W, PF_X
    bool has_file;
};

// Written by installCrashDumpHandler() before the handler exists.
wchar_t g_program_name[kCrashDumpProgramNameSize];
char g_program_name_utf8[kCrashDumpProgramNameSize * 4];
// The log folder's candidates, in order; unused ones empty.
char g_folder_candidates[6][kPathSize];
long g_utc_offset_seconds = 0;
alignas(16) char g_alt_stack[kAltStackSize];

// Used only by the one thread that writes the dump.
Mapping g_mappings[kMaxMappings];
char g_file_names[kFileNamesSize];
char g_line_buffer[kLineBufferSize];
unsigned char g_auxv[kAuxvSize];
char g_zero_page[kPageSize];

std::atomic<pid_t> g_dumping_thread{0};

// --- raw system calls -------------------------------------------------------------------------

long rawOpenAt(int dir_fd, const char* path, int flags, mode_t mode = 0)
{
    return syscall(SYS_openat, dir_fd, path, flags, mode);
}

void rawClose(int fd)
{
    syscall(SYS_close, fd);
}

long rawRead(int fd, void* buffer, size_t size)
{
    for (;;)
    {
        long result = syscall(SYS_read, fd, buffer, size);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// Writes all of |size| bytes; false on any failure, with errno set.
bool rawWriteAll(int fd, const void* data, size_t size)
{
    const char* cursor = static_cast<const char*>(data);
    while (size > 0)
    {
        long written = syscall(SYS_write, fd, cursor, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
        {
            errno = EIO;
            return false;
        }
        cursor += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Reads |size| bytes of this process's memory at |address| through |memory_fd| (/proc/self/mem);
// false when any of them cannot be read.
bool readOwnMemory(int memory_fd, uint64_t address, void* buffer, size_t size)
{
    if (memory_fd < 0)
        return false;
    long got;
    do
    {
        got = syscall(SYS_pread64, memory_fd, buffer, size, static_cast<off_t>(address));
    } while (got < 0 && errno == EINTR);
    return got == static_cast<long>(size);
}

pid_t rawGetTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// --- text without allocation ------------------------------------------------------------------

size_t textLength(const char* text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

// Appends |text| to the zero-terminated |buffer| of |capacity| bytes, cutting what does not fit.
void appendText(char* buffer, size_t capacity, const char* text)
{
    size_t length = textLength(buffer);
    while (*text && length + 1 < capacity)
        buffer[length++] = *text++;
    buffer[length] = '\0';
}

// Appends |value| in decimal with at least |width| digits.
void appendNumber(char* buffer, size_t capacity, uint64_t value, int width = 1)
{
    char digits[24];
    int count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 20);
    while (count < width && count < 20)
        digits[count++] = '0';
    char text[24];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    text[count] = '\0';
    appendText(buffer, capacity, text);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Parses hexadecimal digits at |*cursor| and moves past them.
uint64_t parseHex(const char** cursor)
{
    uint64_t value = 0;
    const char* p = *cursor;
    while (isHexDigit(*p))
    {
        value = value * 16 + static_cast<uint64_t>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        ++p;
    }
    *cursor = p;
    return value;
}

void skipSpaces(const char** cursor)
{
    while (**cursor == ' ' || **cursor == '\t')
        ++*cursor;
}

void skipField(const char** cursor)
{
    while (**cursor && **cursor != ' ' && **cursor != '\t')
        ++*cursor;
}

bool startsWith(const char* text, const char* prefix)
{
    while (*prefix)
    {
        if (*text++ != *prefix++)
            return false;
    }
    return true;
}

// --- local time without the time-zone lock -----------------------------------------------------

struct CivilTime
{
    int year, month, day, hour, minute, second, millisecond;
};

// Proleptic Gregorian calendar from days since 1970-01-01.
CivilTime civilFromUnix(int64_t seconds, int millisecond)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    CivilTime time;
    time.year = static_cast<int>(year);
    time.month = static_cast<int>(month);
    time.day = static_cast<int>(day);
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest / 60 % 60);
    time.second = static_cast<int>(rest % 60);
    time.millisecond = millisecond;
    return time;
}

// --- the folder and the file -------------------------------------------------------------------

// Opens |path| as the dump folder: made mode 0700 when missing, used only when it is a real
// directory owned by the current user, wider mode bits cleared. -1 otherwise.
int openPrivateFolder(const char* path)
{
    if (path[0] == '\0')
        return -1;
    syscall(SYS_mkdirat, AT_FDCWD, path, 0700);

    int fd = static_cast<int>(
        rawOpenAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0)
        return -1;
    struct stat info;
    bool ok = syscall(SYS_fstat, fd, &info) == 0 && S_ISDIR(info.st_mode) &&
              info.st_uid == static_cast<uid_t>(syscall(SYS_geteuid));
    if (ok && (info.st_mode & 077) != 0)
        ok = syscall(SYS_fchmod, fd, 0700) == 0;
    if (!ok)
    {
        rawClose(fd);
        return -1;
    }
    return fd;
}

// "<program>-YYYYMMDD-HHMMSS.mmm.dmp" for |time|.
void makeFileName(const CivilTime& time, char* name, size_t capacity)
{
    name[0] = '\0';
    appendText(name, capacity, g_program_name_utf8);
    appendText(name, capacity, "-");
    appendNumber(name, capacity, static_cast<uint64_t>(time.year), 4);
    appendNumber(name, capacity, static_cast<uint64_t>(time.month), 2);
    appendNumber(name, capacity, static_cast<uint64_t>(time.day), 2);
    appendText(name, capacity, "-");
    appendNumber(name, capacity, static_cast<uint64_t>(time.hour), 2);
    appendNumber(name, capacity, static_cast<uint64_t>(time.minute), 2);
    appendNumber(name, capacity, static_cast<uint64_t>(time.second), 2);
    appendText(name, capacity, ".");
    appendNumber(name, capacity, static_cast<uint64_t>(time.millisecond), 3);
    appendText(name, capacity, kDumpFileExtension);
}

int createDumpFile()
{
    int folder = -1;
    for (const char* candidate : g_folder_candidates)
    {
        if (candidate[0] == '\0')
            continue;
        folder = openPrivateFolder(candidate);
        if (folder >= 0)
            break;
    }
    if (folder < 0)
        return -1;

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + g_utc_offset_seconds;
    int64_t milliseconds = now.tv_nsec / 1000000;

    int fd = -1;
    for (int attempt = 0; attempt < kMaxCreateAttempts && fd < 0; ++attempt)
    {
        char name[kCrashDumpProgramNameSize * 4 + 64];
        makeFileName(civilFromUnix(seconds, static_cast<int>(milliseconds)), name, sizeof(name));
        fd = static_cast<int>(
            rawOpenAt(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd < 0 && errno != EEXIST)
            break;
        if (++milliseconds == 1000)
        {
            milliseconds = 0;
            ++seconds;
        }
    }
    rawClose(folder);
    return fd;
}

// --- the process's mappings ---------------------------------------------------------------------

// How much of a mapping goes into the dump, following the kernel's default core filter: private
// and anonymous memory whole (stacks, heap, written data); of read-only file mappings only an
// ELF header page, which lets the debugger match the file; nothing of file-backed shared memory
// (shared-memory frames), of unreadable memory or of memory marked not to be dumped.
uint64_t dumpSizeOf(const Mapping& mapping, bool shared, bool dont_dump, const char* path,
                    int memory_fd)
{
    if (!(mapping.flags & PF_R) || dont_dump)
        return 0;
    if (startsWith(path, "[vsyscall]") || startsWith(path, "[vvar]"))
        return 0;
    const uint64_t size = mapping.end - mapping.start;
    const bool anonymous = path[0] != '/';
    if (anonymous)
        return size;
    if (shared)
        return 0;
    if (mapping.flags & PF_W)
        return size;
    unsigned char header[SELFMAG];
    if (mapping.offset == 0 && size >= SELFMAG &&
        readOwnMemory(memory_fd, mapping.start, header, sizeof(header)) &&
        header[EI_MAG0] == ELFMAG0 && header[EI_MAG1] == ELFMAG1 && header[EI_MAG2] == ELFMAG2 &&
        header[EI_MAG3] == ELFMAG3)
    {
        return size < kPageSize ? size : kPageSize;
    }
    return 0;
}

// Reads /proc/self/smaps into g_mappings; answers the count.
size_t readMappings(size_t* file_names_size)
{
    *file_names_size = 0;
    int fd = static_cast<int>(rawOpenAt(AT_FDCWD, "/proc/self/smaps", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return 0;
    // Without it no ELF header page is kept; the dump is still whole otherwise.
    const int memory_fd =
        static_cast<int>(rawOpenAt(AT_FDCWD, "/proc/self/mem", O_RDONLY | O_CLOEXEC));

    size_t count = 0;
    size_t filled = 0;
    Mapping* current = nullptr;
    bool current_shared = false;
    const char* current_path = "";
    char current_path_copy[kPathSize];
    bool done = false;

    auto finish = [&](bool dont_dump) {
        if (!current)
            return;
        current->dump_size =
            dumpSizeOf(*current, current_shared, dont_dump, current_path, memory_fd);
        current = nullptr;
    };

    while (!done)
    {
        long got = rawRead(fd, g_line_buffer + filled, kLineBufferSize - 1 - filled);
        if (got <= 0)
        {
            done = true;
            if (filled == 0)
                break;
            g_line_buffer[filled++] = '\n';
        }
        else
        {
            filled += static_cast<size_t>(got);
        }
        g_line_buffer[filled] = '\0';

        size_t consumed = 0;
        for (;;)
        {
            char* line = g_line_buffer + consumed;
            char* end = line;
            while (*end && *end != '\n')
                ++end;
            if (*end != '\n')
                break;
            *end = '\0';
            consumed = static_cast<size_t>(end - g_line_buffer) + 1;

            const char* cursor = line;
            if (isHexDigit(*cursor))
            {
                // "start-end perms offset dev inode [path]": a new mapping.
                finish(false);
                if (count == kMaxMappings)
                    continue;
                Mapping& mapping = g_mappings[count];
                mapping = Mapping{};
                mapping.start = parseHex(&cursor);
                if (*cursor++ != '-')
                    continue;
                mapping.end = parseHex(&cursor);
                skipSpaces(&cursor);
                if (cursor[0] == 'r')
                    mapping.flags |= PF_R;
                if (cursor[0] && cursor[1] == 'w')
                    mapping.flags |= PF_W;
                if (cursor[0] && cursor[1] && cursor[2] == 'x')
                    mapping.flags |= PF_X;
                current_shared = cursor[0] && cursor[1] && cursor[2] && cursor[3] == 's';
                skipField(&cursor);
                skipSpaces(&cursor);
                mapping.offset = parseHex(&cursor);
                skipSpaces(&cursor);
                skipField(&cursor); // device
                skipSpaces(&cursor);
                skipField(&cursor); // inode
                skipSpaces(&cursor);

                size_t path_length = textLength(cursor);
                if (path_length >= kPathSize)
                    path_length = kPathSize - 1;
                std::memcpy(current_path_copy, cursor, path_length);
                current_path_copy[path_length] = '\0';
                current_path = current_path_copy;

                if (current_path[0] == '/' && *file_names_size + path_length + 1 <= kFileNamesSize)
                {
                    mapping.has_file = true;
                    mapping.name_offset = static_cast<uint32_t>(*file_names_size);
                    std::memcpy(g_file_names + *file_names_size, current_path, path_length + 1);
                    *file_names_size += path_length + 1;
                }
                current = &mapping;
                ++count;
            }
            else if (current && startsWith(cursor, "VmFlags:"))
            {
                bool dont_dump = false;
                for (const char* flag = cursor + 8; *flag; ++flag)
                {
                    if (flag[0] == 'd' && flag[1] == 'd' && (flag[2] == ' ' || flag[2] == '\0') &&
                        flag[-1] == ' ')
                    {
                        dont_dump = true;
                    }
                }
                finish(dont_dump);
            }
        }

        // Keep the unfinished line for the next read.
        size_t rest = filled - consumed;
        if (rest == kLineBufferSize - 1)
            rest = 0; // a line longer than the buffer: dropped
        std::memmove(g_line_buffer, g_line_buffer + consumed, rest);
        filled = rest;
    }
    finish(false);
    if (memory_fd >= 0)
        rawClose(memory_fd);
    rawClose(fd);
    return count;
}

// --- the core file -------------------------------------------------------------------------------

uint64_t align4(uint64_t value)
{
    return (value + 3) & ~uint64_t{3};
}

uint64_t noteSize(uint64_t desc_size)
{
    // Header, "CORE\0" padded to 8, the description padded to 4.
    return sizeof(Elf64_Nhdr) + 8 + align4(desc_size);
}

bool writeNote(int fd, uint32_t type, const void* desc, uint64_t desc_size)
{
    Elf64_Nhdr header;
    header.n_namesz = 5;
    header.n_descsz = static_cast<Elf64_Word>(desc_size);
    header.n_type = type;
    const char name[8] = {'C', 'O', 'R', 'E', 0, 0, 0, 0};
    static const char padding[4] = {};
    return rawWriteAll(fd, &header, sizeof(header)) && rawWriteAll(fd, name, sizeof(name)) &&
           rawWriteAll(fd, desc, desc_size) &&
           rawWriteAll(fd, padding, align4(desc_size) - desc_size);
}

bool writeZeros(int fd, uint64_t size)
{
    while (size > 0)
    {
        uint64_t piece = size < kPageSize ? size : kPageSize;
        if (!rawWriteAll(fd, g_zero_page, piece))
            return false;
        size -= piece;
    }
    return true;
}

// Copies memory to the file; pages that cannot be read become zeros.
bool writeMemory(int fd, uint64_t address, uint64_t size)
{
    while (size > 0)
    {
        const uint64_t piece = size < kCopyChunk ? size : kCopyChunk;
        const long piece_offset = syscall(SYS_lseek, fd, 0, SEEK_CUR);
        if (!rawWriteAll(fd, reinterpret_cast<const void*>(address), piece))
        {
            // Part of the piece may be in the file already: copy it again page by page.
            if (errno != EFAULT || piece_offset < 0 ||
                syscall(SYS_lseek, fd, piece_offset, SEEK_SET) < 0)
            {
                return false;
            }
            for (uint64_t page = 0; page < piece; page += kPageSize)
            {
                const uint64_t length = piece - page < kPageSize ? piece - page : kPageSize;
                if (!rawWriteAll(fd, reinterpret_cast<const void*>(address + page), length) &&
                    (errno != EFAULT || !writeZeros(fd, length)))
                {
                    return false;
                }
            }
        }
        address += piece;
        size -= piece;
    }
    return true;
}

void fillRegisters(elf_prstatus* status, const ucontext_t* context)
{
    if (!context)
        return;
#if defined(__x86_64__)
    const greg_t* gregs = context->uc_mcontext.gregs;
    user_regs_struct regs{};
    regs.r15 = static_cast<unsigned long long>(gregs[REG_R15]);
    regs.r14 = static_cast<unsigned long long>(gregs[REG_R14]);
    regs.r13 = static_cast<unsigned long long>(gregs[REG_R13]);
    regs.r12 = static_cast<unsigned long long>(gregs[REG_R12]);
    regs.rbp = static_cast<unsigned long long>(gregs[REG_RBP]);
    regs.rbx = static_cast<unsigned long long>(gregs[REG_RBX]);
    regs.r11 = static_cast<unsigned long long>(gregs[REG_R11]);
    regs.r10 = static_cast<unsigned long long>(gregs[REG_R10]);
    regs.r9 = static_cast<unsigned long long>(gregs[REG_R9]);
    regs.r8 = static_cast<unsigned long long>(gregs[REG_R8]);
    regs.rax = static_cast<unsigned long long>(gregs[REG_RAX]);
    regs.rcx = static_cast<unsigned long long>(gregs[REG_RCX]);
    regs.rdx = static_cast<unsigned long long>(gregs[REG_RDX]);
    regs.rsi = static_cast<unsigned long long>(gregs[REG_RSI]);
    regs.rdi = static_cast<unsigned long long>(gregs[REG_RDI]);
    regs.orig_rax = ~0ULL;
    regs.rip = static_cast<unsigned long long>(gregs[REG_RIP]);
    regs.eflags = static_cast<unsigned long long>(gregs[REG_EFL]);
    regs.rsp = static_cast<unsigned long long>(gregs[REG_RSP]);
    const auto segments = static_cast<unsigned long long>(gregs[REG_CSGSFS]);
    regs.cs = segments & 0xffff;
    regs.gs = (segments >> 16) & 0xffff;
    regs.fs = (segments >> 32) & 0xffff;
    // The user-mode stack segment of x86-64 Linux.
    regs.ss = 0x2b;
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0)
        regs.fs_base = base;
    static_assert(sizeof(regs) == sizeof(status->pr_reg));
    std::memcpy(&status->pr_reg, &regs, sizeof(regs));
#elif defined(__aarch64__)
    user_regs_struct regs{};
    for (int i = 0; i < 31; ++i)
        regs.regs[i] = context->uc_mcontext.regs[i];
    regs.sp = context->uc_mcontext.sp;
    regs.pc = context->uc_mcontext.pc;
    regs.pstate = context->uc_mcontext.pstate;
    static_assert(sizeof(regs) == sizeof(status->pr_reg));
    std::memcpy(&status->pr_reg, &regs, sizeof(regs));
#else
#error "Name the registers of this architecture for the crash dump"
#endif
}

void fillProcessInfo(elf_prpsinfo* info)
{
    info->pr_state = 'R';
    info->pr_sname = 'R';
    info->pr_uid = static_cast<unsigned int>(syscall(SYS_getuid));
    info->pr_gid = static_cast<unsigned int>(syscall(SYS_getgid));
    info->pr_pid = static_cast<int>(syscall(SYS_getpid));
    info->pr_ppid = static_cast<int>(syscall(SYS_getppid));
    info->pr_pgrp = static_cast<int>(syscall(SYS_getpgid, 0));
    info->pr_sid = static_cast<int>(syscall(SYS_getsid, 0));

    char path[kPathSize];
    long length = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", path, sizeof(path) - 1);
    if (length > 0)
    {
        path[length] = '\0';
        const char* base_name = path;
        for (const char* p = path; *p; ++p)
        {
            if (*p == '/')
                base_name = p + 1;
        }
        info->pr_fname[0] = '\0';
        appendText(info->pr_fname, sizeof(info->pr_fname), base_name);
    }

    int fd = static_cast<int>(rawOpenAt(AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (fd >= 0)
    {
        long got = rawRead(fd, info->pr_psargs, sizeof(info->pr_psargs) - 1);
        rawClose(fd);
        for (long i = 0; i < got; ++i)
        {
            if (info->pr_psargs[i] == '\0')
                info->pr_psargs[i] = ' ';
        }
        if (got > 0 && info->pr_psargs[got - 1] == ' ')
            info->pr_psargs[got - 1] = '\0';
    }
}

size_t readAuxv()
{
    int fd = static_cast<int>(rawOpenAt(AT_FDCWD, "/proc/self/auxv", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return 0;
    size_t filled = 0;
    for (;;)
    {
        long got = rawRead(fd, g_auxv + filled, kAuxvSize - filled);
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    rawClose(fd);
    return filled;
}

bool writeCore(int fd, int signal_number, const siginfo_t* signal_info, const ucontext_t* context)
{
    size_t file_names_size = 0;
    const size_t mapping_count = readMappings(&file_names_size);
    const size_t auxv_size = readAuxv();

    elf_prstatus status{};
    status.pr_info.si_signo = signal_number;
    status.pr_info.si_code = signal_info ? signal_info->si_code : 0;
    status.pr_cursig = static_cast<short>(signal_number);
    status.pr_pid = rawGetTid();
    status.pr_ppid = static_cast<pid_t>(syscall(SYS_getppid));
    status.pr_pgrp = static_cast<pid_t>(syscall(SYS_getpgid, 0));
    status.pr_sid = static_cast<pid_t>(syscall(SYS_getsid, 0));
    fillRegisters(&status, context);

    elf_prpsinfo process_info{};
    fillProcessInfo(&process_info);

    siginfo_t signal_copy{};
    if (signal_info)
        std::memcpy(&signal_copy, signal_info, sizeof(signal_copy));
    else
        signal_copy.si_signo = signal_number;

    size_t file_count = 0;
    for (size_t i = 0; i < mapping_count; ++i)
        file_count += g_mappings[i].has_file ? 1 : 0;
    const uint64_t file_note_size = 2 * 8 + file_count * 3 * 8 + file_names_size;

#if defined(__x86_64__)
    const bool has_fp = context && context->uc_mcontext.fpregs;
#else
    const bool has_fp = false;
#endif

    uint64_t notes_size = noteSize(sizeof(status)) + noteSize(sizeof(process_info)) +
                          noteSize(sizeof(signal_copy)) + noteSize(file_note_size);
    if (auxv_size > 0)
        notes_size += noteSize(auxv_size);
    if (has_fp)
        notes_size += noteSize(sizeof(elf_fpregset_t));

    const uint64_t header_count = 1 + mapping_count;
    const uint64_t notes_offset = sizeof(Elf64_Ehdr) + header_count * sizeof(Elf64_Phdr);
    const uint64_t data_offset = (notes_offset + notes_size + kPageSize - 1) & ~(kPageSize - 1);

    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_ident[EI_OSABI] = ELFOSABI_NONE;
    elf.e_type = ET_CORE;
#if defined(__x86_64__)
    elf.e_machine = EM_X86_64;
#elif defined(__aarch64__)
    elf.e_machine = EM_AARCH64;
#endif
    elf.e_version = EV_CURRENT;
    elf.e_phoff = sizeof(Elf64_Ehdr);
    elf.e_ehsize = sizeof(Elf64_Ehdr);
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = static_cast<Elf64_Half>(header_count < PN_XNUM ? header_count : PN_XNUM);
    if (!rawWriteAll(fd, &elf, sizeof(elf)))
        return false;

    Elf64_Phdr note_header{};
    note_header.p_type = PT_NOTE;
    note_header.p_offset = notes_offset;
    note_header.p_filesz = notes_size;
    if (!rawWriteAll(fd, &note_header, sizeof(note_header)))
        return false;

    uint64_t offset = data_offset;
    for (size_t i = 0; i < mapping_count; ++i)
    {
        const Mapping& mapping = g_mappings[i];
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = mapping.flags;
        load.p_offset = offset;
        load.p_vaddr = mapping.start;
        load.p_filesz = mapping.dump_size;
        load.p_memsz = mapping.end - mapping.start;
        load.p_align = kPageSize;
        if (!rawWriteAll(fd, &load, sizeof(load)))
            return false;
        offset += mapping.dump_size;
    }

    // Thread state first, then the process-wide notes, as the kernel orders them.
    if (!writeNote(fd, kNotePrStatus, &status, sizeof(status)) ||
        !writeNote(fd, kNotePrPsInfo, &process_info, sizeof(process_info)) ||
        !writeNote(fd, kNoteSigInfo, &signal_copy, sizeof(signal_copy)))
    {
        return false;
    }
    if (auxv_size > 0 && !writeNote(fd, kNoteAuxv, g_auxv, auxv_size))
        return false;

    // The mapped files: count, page size, (start, end, offset in pages) per file, then the names.
    Elf64_Nhdr file_header;
    file_header.n_namesz = 5;
    file_header.n_descsz = static_cast<Elf64_Word>(file_note_size);
    file_header.n_type = kNoteFile;
    const char core_name[8] = {'C', 'O', 'R', 'E', 0, 0, 0, 0};
    const uint64_t file_prefix[2] = {file_count, kPageSize};
    if (!rawWriteAll(fd, &file_header, sizeof(file_header)) ||
        !rawWriteAll(fd, core_name, sizeof(core_name)) ||
        !rawWriteAll(fd, file_prefix, sizeof(file_prefix)))
    {
        return false;
    }
    for (size_t i = 0; i < mapping_count; ++i)
    {
        const Mapping& mapping = g_mappings[i];
        if (!mapping.has_file)
            continue;
        const uint64_t entry[3] = {mapping.start, mapping.end, mapping.offset / kPageSize};
        if (!rawWriteAll(fd, entry, sizeof(entry)))
            return false;
    }
    for (size_t i = 0; i < mapping_count; ++i)
    {
        const Mapping& mapping = g_mappings[i];
        if (mapping.has_file && !rawWriteAll(fd, g_file_names + mapping.name_offset,
                                             textLength(g_file_names + mapping.name_offset) + 1))
        {
            return false;
        }
    }
    if (!writeZeros(fd, align4(file_note_size) - file_note_size))
        return false;

#if defined(__x86_64__)
    if (has_fp && !writeNote(fd, kNotePrFpReg, context->uc_mcontext.fpregs, sizeof(elf_fpregset_t)))
        return false;
#endif

    if (!writeZeros(fd, data_offset - notes_offset - notes_size))
        return false;

    for (size_t i = 0; i < mapping_count; ++i)
    {
        if (g_mappings[i].dump_size > 0 &&
            !writeMemory(fd, g_mappings[i].start, g_mappings[i].dump_size))
        {
            return false;
        }
    }
    return true;
}

void crashSignalHandler(int signal_number, siginfo_t* info, void* context)
{
    const pid_t self = rawGetTid();
    pid_t expected = 0;
    if (g_dumping_thread.compare_exchange_strong(expected, self))
    {
        crashDumpFilter(signal_number, info, context);
    }
    else if (expected != self)
    {
        // Another thread writes the dump and then ends the process.
        for (;;)
            pause();
    }

    // End by the same signal with its default action: it is blocked inside the handler, so it is
    // delivered as the handler returns.
    struct sigaction action
    {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    syscall(SYS_tgkill, static_cast<pid_t>(syscall(SYS_getpid)), self, signal_number);
}

void setUpAltStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return; // one is there already (a sanitizer's)
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof(g_alt_stack);
    sigaltstack(&stack, nullptr);
}

} // namespace

void installCrashDumpHandler(std::wstring_view program_name)
{
    const size_t length = std::min(program_name.size(), kCrashDumpProgramNameSize - 1);
    std::wmemcpy(g_program_name, program_name.data(), length);
    g_program_name[length] = L'\0';

    const std::string name_utf8 = utf8FromWide(std::wstring_view(g_program_name, length));
    std::memset(g_program_name_utf8, 0, sizeof(g_program_name_utf8));
    std::memcpy(g_program_name_utf8, name_utf8.data(),
                std::min(name_utf8.size(), sizeof(g_program_name_utf8) - 1));

    // The folder rule of the log files, taken now: the handler may not allocate.
    const std::vector<std::filesystem::path> folders = logFolderCandidates();
    for (size_t i = 0; i < std::size(g_folder_candidates); ++i)
    {
        g_folder_candidates[i][0] = '\0';
        if (i < folders.size())
            appendText(g_folder_candidates[i], kPathSize, folders[i].c_str());
    }

    // Local time needs the time-zone data, which is not safe to read in a signal handler: the
    // offset is taken now.
    tzset();
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local))
        g_utc_offset_seconds = local.tm_gmtoff;

    setUpAltStack();

    struct sigaction action
    {};
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFatalSignals)
        sigaction(signal_number, &action, nullptr);
}

long crashDumpFilter(int signal_number, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    int fd = createDumpFile();
    if (fd >= 0)
    {
        writeCore(fd, signal_number, info, static_cast<const ucontext_t*>(context));
        // The file is closed here rather than left to the process's end: the process may linger
        // while another handler runs, and the dump is complete now.
        syscall(SYS_fsync, fd);
        rawClose(fd);
    }
    errno = saved_errno;
    return kExceptionExecuteHandler;
}

} // namespace base
