/*
 * Parses a PEM certificate chain and key into GnuTLS objects and swaps them in as one unit. Load
 * builds the pair, Replace publishes it under the mutex, Current shares it, and Hand lends its raw
 * pointers to a handshake. The GnuTLS objects are freed when the pair's last shared pointer goes.
 */
#include "net/tls_credentials.h"

#include <stdexcept>

namespace net {

namespace {

// Borrows the string's bytes without copying, so the string must outlive the datum.
gnutls_datum_t Datum(const std::string& text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

std::shared_ptr<const TlsCredentials::Loaded> Load(const TlsPair& pair)
{
    auto made = std::make_shared<TlsCredentials::Loaded>();
    std::vector<gnutls_pcert_st> chain(16);
    // Goes in as the room, 16 certificates, and comes back as the number imported.
    unsigned count = static_cast<unsigned>(chain.size());
    gnutls_datum_t data = Datum(pair.certificate);
    int result = gnutls_pcert_list_import_x509_raw(chain.data(), &count, &data, GNUTLS_X509_FMT_PEM, 0);
    if (result < 0)
        throw std::runtime_error("the TLS certificate file " + pair.certificateFile + ": " + gnutls_strerror(result));
    chain.resize(count);
    // Moved before the key steps, so that ~Loaded frees the certificates if one of them throws.
    made->chain = std::move(chain);
    if (gnutls_privkey_init(&made->key) < 0) throw std::runtime_error("no memory for the TLS key");
    data = Datum(pair.key);
    result = gnutls_privkey_import_x509_raw(made->key, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (result < 0) throw std::runtime_error("the TLS key file " + pair.keyFile + ": " + gnutls_strerror(result));
    made->summary = pair.summary;
    return made;
}

}  // namespace

TlsCredentials::Loaded::~Loaded()
{
    for (gnutls_pcert_st& c : chain) gnutls_pcert_deinit(&c);
    if (key) gnutls_privkey_deinit(key);
}

TlsCredentials::TlsCredentials(const TlsPair& pair) { Replace(pair); }

void TlsCredentials::Replace(const TlsPair& pair)
{
    // Parsed before locking: a throw leaves current_ as it was, and Current does not wait on
    // parsing.
    std::shared_ptr<const Loaded> made = Load(pair);
    std::lock_guard lock(mutex_);
    loaded_.push_back(made);
    current_ = std::move(made);
}

std::shared_ptr<const TlsCredentials::Loaded> TlsCredentials::Current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

std::string TlsCredentials::summary() const
{
    std::lock_guard lock(mutex_);
    return current_->summary;
}

int TlsCredentials::Hand(const Loaded& pair, gnutls_pcert_st** chain, unsigned int* length, gnutls_privkey_t* key)
{
    // With no certificate to offer, the negative result fails the handshake.
    if (pair.chain.empty()) return -1;
    // GnuTLS only reads them.
    *chain = const_cast<gnutls_pcert_st*>(pair.chain.data());
    *length = static_cast<unsigned>(pair.chain.size());
    *key = pair.key;
    return 0;
}

}  // namespace net
