#ifndef NATIVE_ABSTRACT_FILE_H
#define NATIVE_ABSTRACT_FILE_H

namespace native {

// What a file and a folder have in common. Every operation reports success as a boolean; none
// raises an error for a missing entry, a refused access or a full disk.
class AbstractFile
{
public:
    virtual ~AbstractFile() = default;

    virtual bool opened() const = 0;
    virtual void close() = 0;
    virtual bool create() = 0;
    virtual bool createRecursive() = 0;
    virtual bool open() = 0;
    virtual bool remove() = 0;
};

} // namespace native

#endif // NATIVE_ABSTRACT_FILE_H
