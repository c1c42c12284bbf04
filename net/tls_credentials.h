#pragma once
// The TLS pair that every TLS outlet of serve hands its handshakes (HTTPS and RTSPS):
// parsed once into GnuTLS's form, and replaced whole on a reload, so that both outlets
// serve the same pair at every moment and the log can name the one in use.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls_pair.h"

namespace net {

class TlsCredentials {
public:
    // One pair as GnuTLS hands it to a handshake.
    struct Loaded {
        std::vector<gnutls_pcert_st> chain;
        gnutls_privkey_t key = nullptr;
        std::string summary;  // whom the certificate names and until when
        Loaded() = default;
        Loaded(const Loaded&) = delete;
        Loaded& operator=(const Loaded&) = delete;
        ~Loaded();
    };

    // Throws std::runtime_error naming the file when GnuTLS cannot take the pair.
    explicit TlsCredentials(const TlsPair& pair);
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // Any thread: handshakes from now on get this pair, on every outlet at once.
    // Throws std::runtime_error, the pair in use unchanged, when GnuTLS cannot take it.
    void Replace(const TlsPair& pair);
    // Any thread: the pair in use. A session refers to its pair while it lives; every
    // pair loaded is kept as long as this object (a renewal now and then: a few
    // kilobytes each), and a holder of the pointer keeps its own alive besides.
    std::shared_ptr<const Loaded> Current() const;
    std::string summary() const;

    // What a certificate callback of GnuTLS (gnutls_certificate_retrieve_function2, as
    // libmicrohttpd's HTTPS_CERT_CALLBACK takes it too) gives back for `pair`.
    static int Hand(const Loaded& pair, gnutls_pcert_st** chain, unsigned int* length, gnutls_privkey_t* key);

private:
    mutable std::mutex mutex_;  // the two below
    std::shared_ptr<const Loaded> current_;
    std::vector<std::shared_ptr<const Loaded>> loaded_;
};

}  // namespace net
