#ifndef BASE_CRASH_DUMP_H
#define BASE_CRASH_DUMP_H

#include <csignal>
#include <string_view>

// The crash-dump handler that every program installs first: a fatal signal (a bad memory access,
// an illegal instruction, an arithmetic fault, abort(), which a FATAL log record ends in) writes
// one dump of the process into the log folder and the process then ends by that signal.
//
// The dump is an ELF core file, so gdb and eu-stack read it as they read the kernel's: the
// signal and its faulting address, the crashing thread's registers, every readable private
// mapping (stacks, heap, writable data) and the list of mapped files. Dumps may hold screen
// contents, clipboard text and credentials: they are written only into a folder private to the
// current user (mode 0700, owned by it), as new files of mode 0600.
//
// The writer runs on an alternate signal stack (on the thread that installed the handler; other
// threads use their own stack), uses only async-signal-safe system calls and no allocation,
// and writes one dump per process even when several threads fault at once.

namespace base {

// The dump's file names begin with this program name; longer names are cut.
inline constexpr size_t kCrashDumpProgramNameSize = 32;

// The extension of a dump's file name; the log folder's clean-up ages such files out with the logs.
inline constexpr char kDumpFileExtension[] = ".dmp";

// Answer of crashDumpFilter: the process is to end.
inline constexpr long kExceptionExecuteHandler = 1;

// Keeps the first 31 characters of |program_name| for the dump's name, takes what the writer
// needs from the environment (the temporary folder, the time zone) and installs the handler for
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS. Called at the start of each
// process entry function; calling it again replaces the name.
void installCrashDumpHandler(std::wstring_view program_name);

// Writes the dump for |signal_number| described by |info| and the interrupted context
// |context| (a ucontext_t) into "<folder>/<program>-YYYYMMDD-HHMMSS.mmm.dmp" and answers
// kExceptionExecuteHandler. Async-signal-safe; the handler calls it, then ends the process.
long crashDumpFilter(int signal_number, siginfo_t* info, void* context);

} // namespace base

#endif // BASE_CRASH_DUMP_H
