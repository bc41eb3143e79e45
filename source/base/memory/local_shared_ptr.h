#ifndef BASE_MEMORY_LOCAL_SHARED_PTR_H
#define BASE_MEMORY_LOCAL_SHARED_PTR_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

// A reference-counted pointer whose counts are plain integers, for objects
// that never leave their thread: base::local_shared_ptr, its weak companion
// base::local_weak_ptr, and base::make_local_shared, which places the object
// and its control block in one allocation.
//
// Every copy, release and lock() of pointers to one object must happen on the
// one thread that owns the object; a closure holding such a pointer must be
// created, run and destroyed on that thread.

namespace base {

// Thrown when a strong pointer is made from a weak one whose object is gone.
class bad_local_weak_ptr : public std::exception
{
public:
    const char* what() const noexcept override { return "base::bad_local_weak_ptr"; }
};

template <typename T>
class local_shared_ptr;
template <typename T>
class local_weak_ptr;
template <typename T>
class enable_local_shared_from_this;

namespace detail {

// The control block. All strong owners together hold one weak reference, so
// the block outlives the object for as long as any weak pointer needs it.
class sp_counted_base
{
public:
    sp_counted_base() = default;
    virtual ~sp_counted_base() = default;

    // Destroys the object.
    virtual void dispose() noexcept = 0;
    // Deletes the control block itself.
    virtual void destroy() noexcept { delete this; }
    virtual void* getDeleter(const std::type_info& type) noexcept = 0;
    virtual void* getUntypedDeleter() noexcept = 0;

    void addRefCopy() noexcept { ++use_count_; }

    // Adds a strong reference unless the object is gone.
    bool addRefLock() noexcept
    {
        if (use_count_ == 0)
            return false;
        ++use_count_;
        return true;
    }

    void release() noexcept
    {
        if (--use_count_ == 0)
        {
            dispose();
            weakRelease();
        }
    }

    void weakAddRef() noexcept { ++weak_count_; }

    void weakRelease() noexcept
    {
        if (--weak_count_ == 0)
            destroy();
    }

    int32_t useCount() const noexcept { return use_count_; }

private:
    int32_t use_count_ = 1;
    int32_t weak_count_ = 1;

    sp_counted_base(const sp_counted_base&) = delete;
    sp_counted_base& operator=(const sp_counted_base&) = delete;
};

// Control block of an adopted pointer.
template <typename T>
class sp_counted_impl_p final : public sp_counted_base
{
public:
    explicit sp_counted_impl_p(T* p) noexcept : ptr_(p) {}

    void dispose() noexcept override { delete ptr_; }
    void* getDeleter(const std::type_info&) noexcept override { return nullptr; }
    void* getUntypedDeleter() noexcept override { return nullptr; }

private:
    T* ptr_;
};

// Storage for one T inside the control block of make_local_shared.
template <typename T>
class sp_ms_deleter
{
public:
    sp_ms_deleter() noexcept = default;
    ~sp_ms_deleter() { destroy(); }

    void operator()(T*) noexcept { destroy(); }

    void* address() noexcept { return storage_; }
    void setInitialized() noexcept { initialized_ = true; }

private:
    void destroy() noexcept
    {
        if (initialized_)
        {
            std::launder(reinterpret_cast<T*>(storage_))->~T();
            initialized_ = false;
        }
    }

    bool initialized_ = false;
    alignas(T) unsigned char storage_[sizeof(T)];

    sp_ms_deleter(const sp_ms_deleter&) = delete;
    sp_ms_deleter& operator=(const sp_ms_deleter&) = delete;
};

// Control block with a deleter held by value.
template <typename P, typename D>
class sp_counted_impl_pd final : public sp_counted_base
{
public:
    explicit sp_counted_impl_pd(P p) noexcept : ptr_(p) {}

    void dispose() noexcept override { deleter_(ptr_); }

    void* getDeleter(const std::type_info& type) noexcept override
    {
        return type == typeid(D) ? &deleter_ : nullptr;
    }

    void* getUntypedDeleter() noexcept override { return &deleter_; }

    D& deleter() noexcept { return deleter_; }
    void setPointer(P p) noexcept { ptr_ = p; }

private:
    P ptr_;
    D deleter_;
};

struct local_shared_access;

} // namespace detail

template <typename T>
class local_shared_ptr
{
public:
    using element_type = T;

    constexpr local_shared_ptr() noexcept = default;
    constexpr local_shared_ptr(std::nullptr_t) noexcept {}

    // Adopts |p|; it is deleted with the last strong reference.
    template <typename Y>
    requires std::is_convertible_v<Y*, T*>
    explicit local_shared_ptr(Y* p) : ptr_(p)
    {
        try
        {
            counter_ = new detail::sp_counted_impl_p<Y>(p);
        }
        catch (...)
        {
            delete p;
            throw;
        }
        enableSharedFromThis(p);
    }

    local_shared_ptr(const local_shared_ptr& other) noexcept
        : ptr_(other.ptr_), counter_(other.counter_)
    {
        if (counter_)
            counter_->addRefCopy();
    }

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_shared_ptr(const local_shared_ptr<Y>& other)
    noexcept : ptr_(other.ptr_), counter_(other.counter_)
    {
        if (counter_)
            counter_->addRefCopy();
    }

    local_shared_ptr(local_shared_ptr&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), counter_(std::exchange(other.counter_, nullptr))
    {}

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_shared_ptr(local_shared_ptr<Y>&& other)
    noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), counter_(std::exchange(other.counter_, nullptr))
    {}

    // Throws base::bad_local_weak_ptr when the object is gone.
    template <typename Y>
    requires std::is_convertible_v<Y*, T*>
    explicit local_shared_ptr(const local_weak_ptr<Y>& weak)
    {
        if (!weak.counter_ || !weak.counter_->addRefLock())
            throw bad_local_weak_ptr();
        ptr_ = weak.ptr_;
        counter_ = weak.counter_;
    }

    ~local_shared_ptr()
    {
        if (counter_)
            counter_->release();
    }

    local_shared_ptr& operator=(const local_shared_ptr& other) noexcept
    {
        local_shared_ptr(other).swap(*this);
        return *this;
    }

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_shared_ptr& operator=(
        const local_shared_ptr<Y>& other) noexcept
    {
        local_shared_ptr(other).swap(*this);
        return *this;
    }

    local_shared_ptr& operator=(local_shared_ptr&& other) noexcept
    {
        local_shared_ptr(std::move(other)).swap(*this);
        return *this;
    }

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_shared_ptr& operator=(
        local_shared_ptr<Y>&& other) noexcept
    {
        local_shared_ptr(std::move(other)).swap(*this);
        return *this;
    }

    local_shared_ptr& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    void reset() noexcept { local_shared_ptr().swap(*this); }

    template <typename Y>
    requires std::is_convertible_v<Y*, T*>
    void reset(Y* p) { local_shared_ptr(p).swap(*this); }

    void swap(local_shared_ptr& other) noexcept
    {
        std::swap(ptr_, other.ptr_);
        std::swap(counter_, other.counter_);
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    template <typename U = T>
    requires(!std::is_void_v<U>) U& operator*() const noexcept { return *ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    int32_t use_count() const noexcept { return counter_ ? counter_->useCount() : 0; }

private:
    template <typename Y>
    friend class local_shared_ptr;
    template <typename Y>
    friend class local_weak_ptr;
    friend struct detail::local_shared_access;

    // Shares |counter_| for a pointer into the same object (adds a reference).
    local_shared_ptr(T* p, detail::sp_counted_base* counter, bool add_ref) noexcept
        : ptr_(p), counter_(counter)
    {
        if (counter_ && add_ref)
            counter_->addRefCopy();
    }

    template <typename Y>
    void enableSharedFromThis(Y* p) noexcept
    {
        if constexpr (requires { p->acceptLocalOwner(*this, p); })
        {
            if (p)
                p->acceptLocalOwner(*this, p);
        }
    }

    T* ptr_ = nullptr;
    detail::sp_counted_base* counter_ = nullptr;
};

template <typename T, typename U>
bool operator==(const local_shared_ptr<T>& a, const local_shared_ptr<U>& b) noexcept
{
    return a.get() == b.get();
}

template <typename T>
bool operator==(const local_shared_ptr<T>& a, std::nullptr_t) noexcept
{
    return a.get() == nullptr;
}

template <typename T>
class local_weak_ptr
{
public:
    using element_type = T;

    constexpr local_weak_ptr() noexcept = default;

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_weak_ptr(const local_shared_ptr<Y>& shared)
    noexcept : ptr_(shared.ptr_), counter_(shared.counter_)
    {
        if (counter_)
            counter_->weakAddRef();
    }

    local_weak_ptr(const local_weak_ptr& other) noexcept
        : ptr_(other.ptr_), counter_(other.counter_)
    {
        if (counter_)
            counter_->weakAddRef();
    }

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_weak_ptr(const local_weak_ptr<Y>& other)
    noexcept : ptr_(other.ptr_), counter_(other.counter_)
    {
        if (counter_)
            counter_->weakAddRef();
    }

    local_weak_ptr(local_weak_ptr&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), counter_(std::exchange(other.counter_, nullptr))
    {}

    ~local_weak_ptr()
    {
        if (counter_)
            counter_->weakRelease();
    }

    local_weak_ptr& operator=(const local_weak_ptr& other) noexcept
    {
        local_weak_ptr(other).swap(*this);
        return *this;
    }

    local_weak_ptr& operator=(local_weak_ptr&& other) noexcept
    {
        local_weak_ptr(std::move(other)).swap(*this);
        return *this;
    }

    template <typename Y>
    requires std::is_convertible_v<Y*, T*> local_weak_ptr& operator=(
        const local_shared_ptr<Y>& shared) noexcept
    {
        local_weak_ptr(shared).swap(*this);
        return *this;
    }

    void reset() noexcept { local_weak_ptr().swap(*this); }

    void swap(local_weak_ptr& other) noexcept
    {
        std::swap(ptr_, other.ptr_);
        std::swap(counter_, other.counter_);
    }

    // An empty pointer when the object is gone.
    local_shared_ptr<T> lock() const noexcept
    {
        if (!counter_ || !counter_->addRefLock())
            return local_shared_ptr<T>();
        return local_shared_ptr<T>(ptr_, counter_, false);
    }

    bool expired() const noexcept { return !counter_ || counter_->useCount() == 0; }
    int32_t use_count() const noexcept { return counter_ ? counter_->useCount() : 0; }

private:
    template <typename Y>
    friend class local_shared_ptr;
    template <typename Y>
    friend class local_weak_ptr;

    T* ptr_ = nullptr;
    detail::sp_counted_base* counter_ = nullptr;
};

// Derive from this to let an object hand out local shared pointers to itself.
// The self-reference is filled when the object first gets an owner
// (make_local_shared or adoption by local_shared_ptr).
template <typename T>
class enable_local_shared_from_this
{
public:
    // Throws base::bad_local_weak_ptr when the object has no owner (any more).
    local_shared_ptr<T> shared_from_this() { return local_shared_ptr<T>(weak_this_); }
    local_shared_ptr<const T> shared_from_this() const
    {
        return local_shared_ptr<const T>(weak_this_);
    }
    local_weak_ptr<T> weak_from_this() const noexcept { return weak_this_; }

    // Called by local_shared_ptr when it takes ownership of the object.
    template <typename X, typename Y>
    void acceptLocalOwner(const local_shared_ptr<X>& owner, Y* p) const noexcept
    {
        if (weak_this_.expired())
            weak_this_ = detail_alias(owner, p);
    }

protected:
    enable_local_shared_from_this() noexcept = default;
    enable_local_shared_from_this(const enable_local_shared_from_this&) noexcept {}
    enable_local_shared_from_this& operator=(const enable_local_shared_from_this&) noexcept
    {
        return *this;
    }
    ~enable_local_shared_from_this() = default;

private:
    template <typename X, typename Y>
    static local_shared_ptr<T> detail_alias(const local_shared_ptr<X>& owner, Y* p) noexcept;

    mutable local_weak_ptr<T> weak_this_;
};

namespace detail {

struct local_shared_access
{
    template <typename T>
    static local_shared_ptr<T> share(T* p, sp_counted_base* counter, bool add_ref) noexcept
    {
        return local_shared_ptr<T>(p, counter, add_ref);
    }

    template <typename X>
    static sp_counted_base* counter(const local_shared_ptr<X>& p) noexcept
    {
        return p.counter_;
    }

    template <typename T, typename Y>
    static void enableSharedFromThis(local_shared_ptr<T>& owner, Y* p) noexcept
    {
        owner.enableSharedFromThis(p);
    }
};

} // namespace detail

template <typename T>
template <typename X, typename Y>
local_shared_ptr<T> enable_local_shared_from_this<T>::detail_alias(const local_shared_ptr<X>& owner,
                                                                   Y* p) noexcept
{
    return detail::local_shared_access::share<T>(static_cast<T*>(p),
                                                 detail::local_shared_access::counter(owner), true);
}

// Makes T from |args| in one allocation with its control block.
template <typename T, typename... Args>
local_shared_ptr<T> make_local_shared(Args&&... args)
{
    using Block = detail::sp_counted_impl_pd<T*, detail::sp_ms_deleter<T>>;
    auto* block = new Block(nullptr);
    T* object;
    try
    {
        object = ::new (block->deleter().address()) T(std::forward<Args>(args)...);
    }
    catch (...)
    {
        delete block;
        throw;
    }
    block->deleter().setInitialized();
    block->setPointer(object);

    local_shared_ptr<T> result = detail::local_shared_access::share<T>(object, block, false);
    detail::local_shared_access::enableSharedFromThis(result, object);
    return result;
}

} // namespace base

#endif // BASE_MEMORY_LOCAL_SHARED_PTR_H
