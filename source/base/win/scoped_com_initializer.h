#ifndef BASE_WIN_SCOPED_COM_INITIALIZER_H
#define BASE_WIN_SCOPED_COM_INITIALIZER_H

#include <cstdint>

namespace base::win {

// Result codes of the COM layer: negative means failure.
using HRESULT = int32_t;

// Initialises COM for the calling thread for its lifetime. There is no COM
// runtime here; the layer keeps the per-thread apartment bookkeeping so that
// callers see the same answers: the first initialisation succeeds, a nested
// one in the same apartment succeeds as "already initialised", one in another
// apartment fails with "changed mode".
// Must be destroyed on the thread that made it.
class ScopedComInitializer
{
public:
    enum class Apartment
    {
        SINGLE_THREADED,
        MULTI_THREADED,
    };

    static constexpr HRESULT kOk = 0;
    static constexpr HRESULT kAlreadyInitialized = 1;
    static constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);

    ScopedComInitializer();
    explicit ScopedComInitializer(Apartment apartment);
    ~ScopedComInitializer();

    bool isSucceeded() const { return result_ >= 0; }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;

    ScopedComInitializer(const ScopedComInitializer&) = delete;
    ScopedComInitializer& operator=(const ScopedComInitializer&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_COM_INITIALIZER_H
