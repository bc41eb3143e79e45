#include "base/crypto/scoped_crypto_initializer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/logging.h"

namespace base {

ScopedCryptoInitializer::ScopedCryptoInitializer()
{
    succeeded_ = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                                     nullptr) == 1;
    if (!succeeded_)
        LOG(WARNING) << "OPENSSL_init_crypto failed";
}

ScopedCryptoInitializer::~ScopedCryptoInitializer()
{
    // OPENSSL_cleanup() may not be followed by any further use of OpenSSL in the process (the
    // library cannot be initialised again), and threads of this process still use TLS after a
    // service's loop ends; OpenSSL cleans up by itself at exit.
}

} // namespace base
