#ifndef BASE_WIN_SCOPED_OLE_INITIALIZER_H
#define BASE_WIN_SCOPED_OLE_INITIALIZER_H

#include "base/win/scoped_com_initializer.h"

namespace base::win {

// Initialises OLE (clipboard and drag-and-drop support) for the calling thread for its lifetime.
// OLE lives in a single-threaded apartment, so this holds one; it answers like
// ScopedComInitializer (a thread already in the multi-threaded apartment fails).
// Must be destroyed on the thread that made it.
class ScopedOleInitializer
{
public:
    ScopedOleInitializer() = default;
    ~ScopedOleInitializer() = default;

    bool isSucceeded() const { return com_initializer_.isSucceeded(); }
    HRESULT result() const { return com_initializer_.result(); }

private:
    ScopedComInitializer com_initializer_{ScopedComInitializer::Apartment::SINGLE_THREADED};

    ScopedOleInitializer(const ScopedOleInitializer&) = delete;
    ScopedOleInitializer& operator=(const ScopedOleInitializer&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_OLE_INITIALIZER_H
