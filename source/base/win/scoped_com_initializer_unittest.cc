/*
 * Walks one thread through a first, a nested and a refused initialisation, then shows that another
 * thread and a fully released thread start afresh.
 */
#include "base/win/scoped_com_initializer.h"

#include <thread>

#include <gtest/gtest.h>

namespace base::win {

TEST(ScopedComInitializerTest, AnswersLikeThePerThreadApartment)
{
    using Apartment = ScopedComInitializer::Apartment;
    {
        ScopedComInitializer first;
        EXPECT_TRUE(first.isSucceeded());
        EXPECT_EQ(first.result(), ScopedComInitializer::kOk);
        {
            ScopedComInitializer nested;
            EXPECT_TRUE(nested.isSucceeded());
            EXPECT_EQ(nested.result(), ScopedComInitializer::kAlreadyInitialized);

            // The count is 2 here; the refusal leaves it at 2, and the end of this scope brings it
            // back to 1.
            ScopedComInitializer other_mode(Apartment::MULTI_THREADED);
            EXPECT_FALSE(other_mode.isSucceeded());
            EXPECT_EQ(other_mode.result(), ScopedComInitializer::kChangedMode);
        }

        // Another thread has an apartment of its own.
        std::thread([] {
            ScopedComInitializer on_thread(Apartment::MULTI_THREADED);
            EXPECT_EQ(on_thread.result(), ScopedComInitializer::kOk);
        }).join();
    }

    // Once every successful initialisation has ended, any apartment may start.
    ScopedComInitializer again(Apartment::MULTI_THREADED);
    // Had the refused object also counted down, the count would be -1 here and the answer
    // kChangedMode.
    EXPECT_EQ(again.result(), ScopedComInitializer::kOk);
}

} // namespace base::win
