// Large stores made quickly: many self-signed certificates or revocation
// lists of as many issuers, all signed by one EC key (a key of each would take
// minutes), written straight into a store's directory as the store names its
// files. For the tests and benchmarks of stores of thousands of entries.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/crypt/certificate.h"
#include "platform/crypt/store.h"

namespace testsupport {

class StoreFiller {
public:
    StoreFiller() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("no filler key");
    }

    // `count` self-signed CA certificates "CN=<label> <i>" in store `store`.
    void addRoots(const std::string& store, int count, const std::string& label) const {
        const std::string dir = morvik::crypt::Store::directoryOf(store);
        morvik::crypt::Store::open(store);  // creates the directory
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
            X509_NAME* name = nameOf(label + " " + std::to_string(i));
            X509_set_version(x.get(), 2);
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), i + 1);
            X509_set_subject_name(x.get(), name);
            X509_set_issuer_name(x.get(), name);
            X509_NAME_free(name);
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400);
            X509_set_pubkey(x.get(), key_.get());
            if (!X509_sign(x.get(), key_.get(), EVP_sha256())) throw std::runtime_error("filler certificate");
            const morvik::crypt::Certificate c(x.get());
            write(dir + "/" + c.thumbprintHex() + ".crt", c.pem());
        }
    }

    // `count` current revocation lists, each of its own issuer "CN=<label> <i>".
    void addCrls(const std::string& store, int count, const std::string& label) const {
        const std::string dir = morvik::crypt::Store::directoryOf(store);
        morvik::crypt::Store::open(store);
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<X509_CRL, void (*)(X509_CRL*)> crl(X509_CRL_new(), X509_CRL_free);
            X509_NAME* name = nameOf(label + " " + std::to_string(i));
            X509_CRL_set_version(crl.get(), 1);
            X509_CRL_set_issuer_name(crl.get(), name);
            X509_NAME_free(name);
            std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> from(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free),
                to(X509_gmtime_adj(nullptr, 7L * 86400), ASN1_TIME_free);
            X509_CRL_set1_lastUpdate(crl.get(), from.get());
            X509_CRL_set1_nextUpdate(crl.get(), to.get());
            if (!X509_CRL_sign(crl.get(), key_.get(), EVP_sha256())) throw std::runtime_error("filler list");
            const morvik::crypt::Crl c(crl.get());
            write(dir + "/" + morvik::crypt::lowerHex(c.sha1()) + ".crl", c.pem());
        }
    }

private:
    static X509_NAME* nameOf(const std::string& cn) {
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Morvik Filler"),
                                   -1, -1, 0);
        return name;
    }
    static void write(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok) throw std::runtime_error("cannot write " + path);
    }

    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

}  // namespace testsupport
