/*
 * Loads a certificate chain and its private key and hands them out only if they belong together.
 * ReadPem checks each file before reading it; ReadTlsPair then parses both with GnuTLS, compares
 * their public key ids, rewrites the key as PKCS #8 and composes a line for the log. Each failed
 * check throws with the file's name, and guards release the GnuTLS objects on every way out. The
 * certificate text is returned as read, while the key text is the converted form.
 */
#include "net/tls_pair.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace net {

namespace {

constexpr off_t kMostBytes = 1 << 20;  // a certificate chain or a key is a few kilobytes

// The file's text; `what` names it in the reasons ("the TLS key file").
std::string ReadPem(const std::string& path, const std::string& what, bool privateToOwner)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + what + " " + path + ": " + std::strerror(errno));
    // Comes before the open, because opening something like a FIFO could block until a writer
    // appears.
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(what + " " + path + " is not a regular file");
    // Only the bits for others count: mode 0640 passes, so a group may share the key, while 0644
    // is refused.
    if (privateToOwner && (st.st_mode & (S_IROTH | S_IWOTH)))
        throw std::runtime_error(what + " " + path + " is readable by others: chmod o-rw " + path);
    if (st.st_size > kMostBytes) throw std::runtime_error(what + " " + path + " is too large for PEM (over 1 MiB)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + what + " " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + what + " " + path + ": " + std::strerror(errno));
    return text;
}

// Only points into the text without copying it, so the string must outlive the datum and stay
// unchanged. The const_cast is there because gnutls_datum_t has no const form; the imports only
// read the data.
gnutls_datum_t Datum(const std::string& text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

std::string KeyId(int result, const unsigned char* id, size_t size)
{
    // A failed call becomes an empty id, which the caller must test for: two failures would
    // otherwise compare equal.
    return result == 0 ? std::string(reinterpret_cast<const char*>(id), size) : std::string();
}

}  // namespace

TlsPair ReadTlsPair(const std::string& certificateFile, const std::string& keyFile)
{
    TlsPair pair;
    pair.certificateFile = certificateFile;
    pair.keyFile = keyFile;
    pair.certificate = ReadPem(certificateFile, "the TLS certificate file", false);
    const std::string keyText = ReadPem(keyFile, "the TLS key file", true);

    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    const gnutls_datum_t certificateData = Datum(pair.certificate);
    int result = gnutls_x509_crt_list_import2(&list, &count, &certificateData, GNUTLS_X509_FMT_PEM, 0);
    if (result < 0 || count == 0)
        throw std::runtime_error("the TLS certificate file " + certificateFile + " holds no PEM certificate (" +
                                 (result < 0 ? gnutls_strerror(result) : "none found") + ")");
    // Declared once the import has succeeded, so it owns a filled list. GnuTLS allocates both the
    // certificates and the array, and each needs its own release, including when a check below
    // throws.
    struct FreeList {
        gnutls_x509_crt_t* list;
        unsigned count;
        ~FreeList()
        {
            for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
            gnutls_free(list);
        }
    } listGuard{list, count};

    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    std::unique_ptr<gnutls_x509_privkey_int, void (*)(gnutls_x509_privkey_t)> keyGuard(key, gnutls_x509_privkey_deinit);
    const gnutls_datum_t keyData = Datum(keyText);
    // No password is given, so an encrypted key fails here instead of leading to a prompt.
    result = gnutls_x509_privkey_import2(key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (result < 0)
        throw std::runtime_error("the TLS key file " + keyFile + " holds no private key that can be read without a password (" +
                                 gnutls_strerror(result) + ")");

    // The same public key in both: the key is the certificate's.
    unsigned char certificateId[64], keyId[64];
    // Each size goes in as the room in its buffer and comes back as the length of the id.
    size_t certificateIdSize = sizeof certificateId, keyIdSize = sizeof keyId;
    const int certificateIdResult = gnutls_x509_crt_get_key_id(list[0], 0, certificateId, &certificateIdSize);
    const int keyIdResult = gnutls_x509_privkey_get_key_id(key, 0, keyId, &keyIdSize);
    const std::string ofCertificate = KeyId(certificateIdResult, certificateId, certificateIdSize);
    const std::string ofKey = KeyId(keyIdResult, keyId, keyIdSize);
    // One test for empty is enough: if only the key's id is missing, the two differ anyway.
    if (ofCertificate.empty() || ofCertificate != ofKey)
        throw std::runtime_error("the TLS key file " + keyFile + " is not the key of the certificate in " + certificateFile);

    // One form of the key for every user of it (GLib's TLS takes PKCS #8 whatever the
    // file's form was).
    gnutls_datum_t pkcs8{};
    // GNUTLS_PKCS_PLAIN with no password writes the key unencrypted, so its users can load it
    // without one.
    result = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8);
    if (result < 0)
        throw std::runtime_error("the TLS key file " + keyFile + ": cannot use its key (" + gnutls_strerror(result) + ")");
    pair.key.assign(reinterpret_cast<const char*>(pkcs8.data), pkcs8.size);
    // The library's copy of the key is wiped before its memory is given back. gnutls_memset does
    // this because a compiler may drop a plain memset just ahead of a free.
    gnutls_memset(pkcs8.data, 0, pkcs8.size);
    gnutls_free(pkcs8.data);

    char name[512] = "";
    size_t nameSize = sizeof name;
    gnutls_datum_t dn{};
    if (gnutls_x509_crt_get_dn3(list[0], &dn, 0) == 0) {
        // A longer name is cut to 511 bytes, leaving room for the terminator. If the name cannot
        // be read, the buffer stays empty and the summary uses its fallback words.
        nameSize = std::min<size_t>(dn.size, sizeof name - 1);
        std::memcpy(name, dn.data, nameSize);
        name[nameSize] = '\0';
        gnutls_free(dn.data);
    }
    const time_t until = gnutls_x509_crt_get_expiration_time(list[0]);
    char day[32] = "?";
    tm utc{};
    // GnuTLS reports an unreadable expiry time as -1; day then keeps its "?" and the summary ends
    // in "valid until ?".
    if (until != static_cast<time_t>(-1) && gmtime_r(&until, &utc)) std::strftime(day, sizeof day, "%Y-%m-%d %H:%M UTC", &utc);
    // Expiry changes only the wording here; an expired pair is still returned, and the caller
    // learns of it from this text alone.
    pair.summary = std::string(name[0] ? name : "a certificate without a name") +
                   (until != static_cast<time_t>(-1) && until < std::time(nullptr) ? ", expired on " : ", valid until ") + day;
    return pair;
}

}  // namespace net
