#ifndef BASE_CRYPTO_SCOPED_CRYPTO_INITIALIZER_H
#define BASE_CRYPTO_SCOPED_CRYPTO_INITIALIZER_H

namespace base {

// Initialises OpenSSL's crypto library (all ciphers and digests) for the life of the object and
// cleans it up afterwards. One per process, made by the service before its loop runs.
class ScopedCryptoInitializer
{
public:
    ScopedCryptoInitializer();
    ~ScopedCryptoInitializer();

    bool isSucceeded() const { return succeeded_; }

private:
    bool succeeded_ = false;

    ScopedCryptoInitializer(const ScopedCryptoInitializer&) = delete;
    ScopedCryptoInitializer& operator=(const ScopedCryptoInitializer&) = delete;
};

} // namespace base

#endif // BASE_CRYPTO_SCOPED_CRYPTO_INITIALIZER_H
