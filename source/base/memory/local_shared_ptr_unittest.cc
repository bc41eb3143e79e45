/*
 * Checks the ownership rules of local_shared_ptr and its weak counterpart through objects that
 * count themselves in an int on the test's stack. Constructors raise the int and destructors lower
 * it, so each step can assert whether the object is still alive, while use_count() shows how many
 * strong owners remain. The int is declared before the pointers and closures, because destructors
 * still write to it as the scope unwinds.
 */
#include "base/memory/local_shared_ptr.h"

#include <functional>

#include <gtest/gtest.h>

namespace base {

namespace {

struct Tracked
{
    explicit Tracked(int* alive) : alive(alive) { ++*alive; }
    // Virtual because a Derived is also owned and destroyed through a pointer to Tracked.
    virtual ~Tracked() { --*alive; }
    int* alive;
};

struct Derived : Tracked
{
    using Tracked::Tracked;
};

// Hands out pointers to itself, as the timer and runner wrappers do.
class SelfSharing : public enable_local_shared_from_this<SelfSharing>
{
public:
    explicit SelfSharing(int* alive) : alive_(alive) { ++*alive_; }
    ~SelfSharing() { --*alive_; }

    std::function<void()> makeClosure()
    {
        // This local share ends on return, so only the copy captured by the closure adds to the
        // count.
        local_shared_ptr<SelfSharing> self = shared_from_this();
        return [self]() {};
    }

private:
    int* alive_;
};

} // namespace

TEST(LocalSharedPtrTest, CountsAndDestroysWithLastStrongReference)
{
    int alive = 0;
    {
        local_shared_ptr<Tracked> a(new Derived(&alive));
        EXPECT_EQ(a.use_count(), 1);
        {
            local_shared_ptr<Tracked> b = a;
            EXPECT_EQ(a.use_count(), 2);
            // The move hands b's share to c: the count stays at 2 and b becomes empty.
            local_shared_ptr<Tracked> c = std::move(b);
            EXPECT_FALSE(b);
            EXPECT_EQ(a.use_count(), 2);
        }
        EXPECT_EQ(a.use_count(), 1);
        EXPECT_EQ(alive, 1);
        a.reset();
        EXPECT_EQ(alive, 0);
    }

    local_shared_ptr<Derived> made = make_local_shared<Derived>(&alive);
    local_shared_ptr<Tracked> base_view = made;
    // The converted pointer shares ownership with made, so the object survives this reset and dies
    // when base_view is cleared.
    made.reset();
    EXPECT_EQ(alive, 1);
    base_view = nullptr;
    EXPECT_EQ(alive, 0);
}

TEST(LocalSharedPtrTest, WeakPointerOutlivesObject)
{
    int alive = 0;
    local_weak_ptr<Tracked> weak;
    {
        local_shared_ptr<Tracked> strong = make_local_shared<Tracked>(&alive);
        weak = strong;
        local_shared_ptr<Tracked> locked = weak.lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked.get(), strong.get());
        EXPECT_EQ(strong.use_count(), 2);
        // The temporary owner is gone by the end of the statement.
        EXPECT_NO_THROW(local_shared_ptr<Tracked>{weak});
    }
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.lock());
    EXPECT_THROW(local_shared_ptr<Tracked>{weak}, bad_local_weak_ptr);
    EXPECT_STREQ(bad_local_weak_ptr().what(), "base::bad_local_weak_ptr");

    // A weak pointer that was never assigned behaves like an expired one.
    local_weak_ptr<Tracked> empty;
    EXPECT_FALSE(empty.lock());
    EXPECT_THROW(local_shared_ptr<Tracked>{empty}, bad_local_weak_ptr);
}

TEST(LocalSharedPtrTest, ClosureHoldingLastReferenceDestroysObjectUnrun)
{
    int alive = 0;
    std::function<void()> closure;
    {
        local_shared_ptr<Tracked> strong(new Tracked(&alive));
        closure = [strong]() {};
    }
    EXPECT_EQ(alive, 1);
    // The closure is never called; clearing it destroys the captured share, the last one.
    closure = nullptr;
    EXPECT_EQ(alive, 0);
}

TEST(LocalSharedPtrTest, SelfReferenceFilledByOwner)
{
    int alive = 0;
    std::function<void()> closure;
    {
        local_shared_ptr<SelfSharing> made = make_local_shared<SelfSharing>(&alive);
        EXPECT_FALSE(made->weak_from_this().expired());
        closure = made->makeClosure();
        EXPECT_EQ(made.use_count(), 2);
    }
    // The closure's share keeps the object alive.
    EXPECT_EQ(alive, 1);
    closure = nullptr;
    EXPECT_EQ(alive, 0);

    // Adopting a raw pointer must fill the self reference too, just as make_local_shared does
    // above.
    local_shared_ptr<SelfSharing> adopted(new SelfSharing(&alive));
    EXPECT_EQ(adopted->shared_from_this().get(), adopted.get());

    // Without an owner there is nothing to share.
    SelfSharing unowned(&alive);
    EXPECT_THROW(unowned.shared_from_this(), bad_local_weak_ptr);
}

TEST(LocalSharedPtrTest, ThrowingConstructorLeaksNothing)
{
    struct Throws
    {
        Throws() { throw 42; }
    };
    EXPECT_THROW(make_local_shared<Throws>(), int);
}

} // namespace base
