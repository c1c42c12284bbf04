#pragma once
// A TLS certificate and its private key, read from their PEM files and checked before
// anything serves with them: serve's HTTPS and RTSPS both take the pair from here, at
// the start (while the program may still read a root-only key) and on every reload.

#include <string>

namespace net {

struct TlsPair {
    std::string certificateFile, keyFile;  // as given
    std::string certificate;  // PEM: the server's certificate first, then its chain
    std::string key;          // PEM: the private key of the first certificate
    std::string summary;      // for the log: whom the certificate names and until when
};

// Reads and checks both files: a certificate file that holds a certificate, a key file
// that is a regular file nobody but its owner and group may read (as --auth's file) and
// holds an unencrypted private key, and that key the one of the certificate. Throws
// std::runtime_error naming the file and why ("the TLS key file F is readable by
// others: chmod o-rw F").
TlsPair ReadTlsPair(const std::string& certificateFile, const std::string& keyFile);

}  // namespace net
