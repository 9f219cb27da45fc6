// TLS over an open connection, and loading of CA files, client certificates and
// keys (including legacy password-encrypted PEM keys).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrin::corvelle {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Trusted roots for verifying the server.
struct CertificatePool {
  std::vector<X509Ptr> certificates;
};

// The client's certificate first, then the rest of its chain, and the private key.
struct ClientCertificate {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

Result<CertificatePool> loadCACertificate(const std::string& path);
Result<ClientCertificate> loadClientCertificate(const std::string& cert_path, const std::string& key_path,
                                                const std::string& password);
// The first private-key block of `data`, decrypted when it carries DEK-Info.
Result<std::string> decryptPEMKey(std::string_view data, std::string_view password);
// Builds a pair from PEM texts: every CERTIFICATE block forms the chain, the first
// private-key block is the key, which must belong to the first certificate.
Result<ClientCertificate> buildKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Reads a line from the terminal on standard input with echo off.
Result<std::string> askPassword(const std::string& prompt);

}  // namespace kestrin::corvelle
