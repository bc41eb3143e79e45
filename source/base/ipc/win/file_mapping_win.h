#ifndef BASE_IPC_WIN_FILE_MAPPING_WIN_H
#define BASE_IPC_WIN_FILE_MAPPING_WIN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// Named file mappings are POSIX shared-memory objects: "Global\<name>" is "/<name>" and
// "Local\<name>" is "/<name>" with "orvinta_remoting_" widened to "orvinta_remoting_u<uid>_", so
// each user has a namespace of their own. Objects are created exclusively with mode 0600;
// openers accept only objects owned by the user they expect: the process that announced the block
// (the service maps the blocks of the session users' agents), else root or their own user.

namespace base::win {

// The object name of a mapping name, or nullopt when the name has neither prefix or could form a
// path.
std::optional<std::string> fileMappingObjectName(const std::wstring& mapping_name);

enum class CreateMappingResult
{
    CREATED,
    ALREADY_EXISTS,
    FAILED,         // errno tells why
    SECURITY_FAILED // the mode could not be set; errno tells why
};

// Creates a new object of |size| zero bytes, all of them reserved: FAILED with ENOSPC (or
// ENOMEM, EFBIG) when the shared-memory folder cannot hold it, so that no later write to the
// mapping can fault for want of room. The name appears only once the object is whole and locked:
// on CREATED |*fd| holds the read-write descriptor, with an exclusive lock (flock) that lasts as
// long as the descriptor and its copies; the object must later be removed with deleteFileMapping.
// A failed creation leaves no name.
CreateMappingResult createFileMapping(const std::string& object_name, size_t size, int* fd);

// Opens an existing object for reading and answers its descriptor and real size, or -1 with errno
// set (EPERM for an object of another owner, ENODEV for anything but a regular object such as a
// FIFO, ELOOP for a symbolic link, EINVAL for an empty one or one above |max_size| bytes). The
// object must belong to |owner| when one is given, else to root or to this process's user.
// Never waits: safe on a thread that serves others, whatever the name's owner put there.
int openFileMapping(const std::string& object_name, std::optional<uid_t> owner, size_t* size,
                    size_t max_size = std::numeric_limits<size_t>::max());

// Opens the existing object |object_name| read-only without waiting and without following a
// link, whatever it is; the caller checks what it got with fstat. -1 with errno set.
int openExistingObject(const std::string& object_name);

// Removes the name; existing mappings stay valid.
void deleteFileMapping(const std::string& object_name);

// Removes the names of every block this process made and has not removed yet, for a process that
// ends without its owners' clean-up (they are stuck on a server that does not answer). Readers'
// views stay valid. Answers how many names were removed.
int deleteOwnFileMappings();

// Removes the names of this user's blocks ("orvinta_remoting_<id>" and the Local form of this
// user) whose creator holds them no more: a creator killed before it removed its name leaves it,
// where a Windows section would die with its last handle. A block's lock is taken before its name
// appears, so a name is never taken from a creator that is still making it. Readers' views stay
// valid. Answers how many names were removed.
int removeStaleObjects();

// Maps the whole object; |writable| false maps it read-only. Answers null with errno set.
void* mapViewOfFile(int fd, size_t size, bool writable);
void unmapViewOfFile(void* data, size_t size);

} // namespace base::win

#endif // BASE_IPC_WIN_FILE_MAPPING_WIN_H
