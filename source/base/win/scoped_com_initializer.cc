/*
 * Counts the successful initialisations of each thread in a thread-local record, so no locking is
 * needed. The first one fixes the apartment; matching ones add to the count, and each successful
 * object takes its share back on destruction.
 */
#include "base/win/scoped_com_initializer.h"

namespace base::win {

namespace {

// The calling thread's apartment and how many successful initialisations
// hold it.
struct ThreadApartment
{
    int count = 0;
    ScopedComInitializer::Apartment apartment = ScopedComInitializer::Apartment::SINGLE_THREADED;
};

thread_local ThreadApartment t_apartment;

} // namespace

ScopedComInitializer::ScopedComInitializer() : ScopedComInitializer(Apartment::SINGLE_THREADED) {}

ScopedComInitializer::ScopedComInitializer(Apartment apartment)
{
    if (t_apartment.count == 0)
    {
        t_apartment.apartment = apartment;
        t_apartment.count = 1;
        result_ = kOk;
    }
    else if (t_apartment.apartment == apartment)
    {
        ++t_apartment.count;
        result_ = kAlreadyInitialized;
    }
    else
    {
        result_ = kChangedMode;
    }
}

ScopedComInitializer::~ScopedComInitializer()
{
    // A refused object added nothing, so taking one off would end the apartment while others still
    // hold it.
    if (isSucceeded())
        --t_apartment.count;
}

} // namespace base::win
