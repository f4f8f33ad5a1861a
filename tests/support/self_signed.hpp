/*
 * Generates a fresh P-256 key, fills in a certificate for it, signs that with the same key and
 * returns both as PEM strings, so no files are involved.
 */
#pragma once
// A self-signed certificate and its key, made in memory for a test.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace shaperstat::testing {

// PEM text of both.
struct KeyPair {
  std::string cert;
  std::string key;
};

namespace self_signed_detail {

template <class Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory the BIO owns, so the text is copied before the BIO is freed
  // on return.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace self_signed_detail

// For "localhost", valid for an hour, with the serial number given.
inline KeyPair SelfSigned(long serial) {
  using self_signed_detail::Pem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // An issuer equal to the subject is what makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  // The signature covers the fields set above, so signing comes last.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // The null cipher and passphrase arguments leave the key's PEM unencrypted.
  return {Pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); }), Pem([&](BIO* bio) {
            PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

}  // namespace shaperstat::testing
