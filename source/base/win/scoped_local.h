/*
 * Holds one malloc-family pointer and frees it on replacement or destruction; a move leaves the
 * source null, so the memory keeps a single owner.
 */
#ifndef BASE_WIN_SCOPED_LOCAL_H
#define BASE_WIN_SCOPED_LOCAL_H

#include <cstdlib>
#include <utility>

namespace base::win {

// Owns memory that a system call allocated for the caller (malloc family here) and frees it.
template <typename T>
class ScopedLocal
{
public:
    ScopedLocal() = default;
    explicit ScopedLocal(T* pointer) : pointer_(pointer) {}
    ~ScopedLocal() { reset(); }

    ScopedLocal(ScopedLocal&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ScopedLocal& operator=(ScopedLocal&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }

    T* get() const { return pointer_; }

    void reset(T* pointer = nullptr)
    {
        if (pointer_)
            std::free(pointer_);
        pointer_ = pointer;
    }

    // Frees the held block before exposing the slot, so a call that writes through the result
    // cannot leak it. If the call writes nothing, the object stays null.
    T** receive()
    {
        reset();
        return &pointer_;
    }

private:
    T* pointer_ = nullptr;

    ScopedLocal(const ScopedLocal&) = delete;
    ScopedLocal& operator=(const ScopedLocal&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_LOCAL_H
