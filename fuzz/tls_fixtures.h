// Certificates and checks shared by the TLS fuzz targets: a root, an
// intermediate it issued and a server certificate for localhost and
// 127.0.0.1 that the intermediate issued (P-256, valid until 2126), and a
// reference trust store that parses every certificate at once, with which
// the program's lazily parsed stores must agree.
#ifndef VANTREL_FUZZ_TLS_FIXTURES_H_
#define VANTREL_FUZZ_TLS_FIXTURES_H_

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/openssl.h"
#include "tls/pem.h"
#include "tls/verify.h"

namespace vantrel::fuzz {

// kRootPEM is a self-signed CA, O=Vantrel Fuzz, CN=Fuzz Root.
inline constexpr std::string_view kRootPEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBqzCCAVCgAwIBAgIBATAKBggqhkjOPQQDAjArMRUwEwYDVQQKDAxWYW50cmVs\n"
    "IEZ1enoxEjAQBgNVBAMMCUZ1enogUm9vdDAgFw0yNjEyMjAxNjI2NDNaGA8yMTI2\n"
    "MTEyNjE2MjY0M1owKzEVMBMGA1UECgwMVmFudHJlbCBGdXp6MRIwEAYDVQQDDAlG\n"
    "dXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATGnfZO6cKygBF2naZo\n"
    "tlCPX4vzZpJJimMcxzJxUngqD442Q8SBeZD2ebm6BJbR6RTLxBtLCeswJCmFQnHp\n"
    "c37Lo2MwYTAdBgNVHQ4EFgQUrfDrHVc2r1A7ml+/jeAEnQdBtaEwHwYDVR0jBBgw\n"
    "FoAUrfDrHVc2r1A7ml+/jeAEnQdBtaEwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8B\n"
    "Af8EBAMCAQYwCgYIKoZIzj0EAwIDSQAwRgIhAJIEtTxvm/vHusT2TnbF37yw9pXG\n"
    "qP03hKm53F8hwabmAiEAheq5Yd/M47wYZrAKJ0SySfeFvtEZjlMRG5HyON1Kii4=\n"
    "-----END CERTIFICATE-----\n";

// kIntermediatePEM is a CA issued by the root, CN=Fuzz Intermediate.
inline constexpr std::string_view kIntermediatePEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBtTCCAVugAwIBAgIBAjAKBggqhkjOPQQDAjArMRUwEwYDVQQKDAxWYW50cmVs\n"
    "IEZ1enoxEjAQBgNVBAMMCUZ1enogUm9vdDAgFw0yNjEyMjAxNjI2NDZaGA8yMTI2\n"
    "MTEyNjE2MjY0NlowMzEVMBMGA1UECgwMVmFudHJlbCBGdXp6MRowGAYDVQQDDBFG\n"
    "dXp6IEludGVybWVkaWF0ZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABBtLDnU0\n"
    "pg4yHQxAuY35bA5zJexMiPIotQ9Vpyulhr2SaUCCemdEhfRRPQZxFyfRAMYSll1n\n"
    "kQnDeGmnJdHUTt2jZjBkMBIGA1UdEwEB/wQIMAYBAf8CAQAwDgYDVR0PAQH/BAQD\n"
    "AgEGMB0GA1UdDgQWBBQO5YCM6NHazE4cSuqjpnWrvreOtjAfBgNVHSMEGDAWgBSt\n"
    "8OsdVzavUDuaX7+N4ASdB0G1oTAKBggqhkjOPQQDAgNIADBFAiAMiVjZ/w9qHSXv\n"
    "e25Wjb5fUySzHVbi/YU6nwGLpon8IQIhAJ24zVIEwqejBc7BReiLmDJ116MIu6ph\n"
    "l5u34ApWJ26i\n"
    "-----END CERTIFICATE-----\n";

// kLeafPEM is a server certificate issued by the intermediate, for DNS
// localhost and IP 127.0.0.1.
inline constexpr std::string_view kLeafPEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIByjCCAXGgAwIBAgIBAzAKBggqhkjOPQQDAjAzMRUwEwYDVQQKDAxWYW50cmVs\n"
    "IEZ1enoxGjAYBgNVBAMMEUZ1enogSW50ZXJtZWRpYXRlMCAXDTI2MTIyMDE2MjY0\n"
    "NloYDzIxMjYxMTI2MTYyNjQ2WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAATlWQI5TlCz54FloX3jfDh1oP2E8c6jTokDxrvy\n"
    "y2lMqm+8qPcQIGbHwnvenxFWeaN99qQkiEdKsH8Qv77T0RE8o4GSMIGPMAwGA1Ud\n"
    "EwEB/wQCMAAwDgYDVR0PAQH/BAQDAgeAMBMGA1UdJQQMMAoGCCsGAQUFBwMBMBoG\n"
    "A1UdEQQTMBGCCWxvY2FsaG9zdIcEfwAAATAfBgNVHSMEGDAWgBQO5YCM6NHazE4c\n"
    "SuqjpnWrvreOtjAdBgNVHQ4EFgQUt+HISL3GhmYRkCZRDISN5w++lZAwCgYIKoZI\n"
    "zj0EAwIDRwAwRAIgWCDy4J+2JYEoAeoHBGftwIxOVovOuiuvmSB8gS3GMTYCICLf\n"
    "Fu2P0MsKZDjp4aqsMJg4ZAppzB3wFm9U9yXzW+A0\n"
    "-----END CERTIFICATE-----\n";

// certFromPEM parses the first block of pem; it aborts when that fails, as
// the fixtures above always parse.
inline tls::X509Ptr certFromPEM(std::string_view pem) {
  std::optional<tls::PEMBlock> block = tls::nextPEMBlock(pem);
  base::Result<tls::X509Ptr> cert =
      block ? tls::parseCertificate(block->bytes)
            : std::unexpected(base::Error("no PEM block"));
  if (!cert) {
    std::fprintf(stderr, "fixture does not parse\n");
    std::abort();
  }
  return std::move(*cert);
}

// addEagerly parses every block of pem that a certificate set takes (type
// "CERTIFICATE", no header lines) and adds those that parse to store: the
// reference a lazily parsed set must behave like.
inline void addEagerly(X509_STORE* store, std::string_view pem) {
  while (std::optional<tls::PEMBlock> block = tls::nextPEMBlock(pem)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    if (base::Result<tls::X509Ptr> cert = tls::parseCertificate(block->bytes)) {
      X509_STORE_add_cert(store, cert->get());
    }
  }
}

// Fixtures are the parsed certificates, made once.
struct Fixtures {
  tls::X509Ptr root = certFromPEM(kRootPEM);
  tls::X509Ptr intermediate = certFromPEM(kIntermediatePEM);
  tls::X509Ptr leaf = certFromPEM(kLeafPEM);
  tls::X509StackPtr untrusted{sk_X509_new_null()};

  Fixtures() {
    sk_X509_push(untrusted.get(), tls::upRef(intermediate.get()).release());
  }

  static const Fixtures& get() {
    static const Fixtures* f = [] {
      tls::initOpenSSL();
      return new Fixtures;
    }();
    return *f;
  }
};

// issuersNamed is the DER of every certificate store holds or finds (its
// lookup included) whose subject OpenSSL finds equal to name.
inline std::set<std::string> issuersNamed(X509_STORE* store,
                                          const X509_NAME* name) {
  std::set<std::string> out;
  tls::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) != 1) {
    std::fprintf(stderr, "cannot make a verification context\n");
    std::abort();
  }
  STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(ctx.get(), name);
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(certs, i), &der);
    if (len > 0) {
      out.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    }
    OPENSSL_free(der);
  }
  sk_X509_pop_free(certs, X509_free);
  return out;
}

// verifyAlike compares lazy (the program's store, whose lookup parses
// issuers as they are asked for) with eager (every certificate parsed up
// front) and aborts when they differ:
//  - for the issuer names of the fixture chain, lazy finds the very
//    certificates eager holds: none lost, none filed under another name;
//  - the leaf verifies for localhost, alone and with the intermediate as an
//    untrusted certificate, in both or in neither, at a fixed time within
//    the fixtures' validity. When eager holds several certificates of one
//    of those names, OpenSSL takes the first it meets, an order the two
//    stores need not share, so the outcome is then not compared.
inline void verifyAlike(X509_STORE* lazy, X509_STORE* eager) {
  const Fixtures& f = Fixtures::get();
  bool namesakes = false;
  for (X509* cert : {f.leaf.get(), f.intermediate.get()}) {
    const X509_NAME* name = X509_get_issuer_name(cert);
    std::set<std::string> a = issuersNamed(lazy, name);
    std::set<std::string> b = issuersNamed(eager, name);
    if (a != b) {
      std::fprintf(stderr,
                   "the lazy store finds %zu certificates of an issuer's "
                   "name, a store of every certificate parsed %zu, not the "
                   "same\n",
                   a.size(), b.size());
      std::abort();
    }
    namesakes = namesakes || b.size() > 1;
  }
  if (namesakes) return;
  tls::VerifyOptions options;
  options.atTime = 1893456000;  // 2030-01-01
  for (STACK_OF(X509) * untrusted :
       {static_cast<STACK_OF(X509)*>(nullptr), f.untrusted.get()}) {
    base::Result<void> a = tls::verifyServerCertificate(
        lazy, f.leaf.get(), untrusted, "localhost", options);
    base::Result<void> b = tls::verifyServerCertificate(
        eager, f.leaf.get(), untrusted, "localhost", options);
    if (a.has_value() != b.has_value()) {
      std::fprintf(stderr,
                   "lazy store: %s, every certificate parsed: %s (%s)\n",
                   a ? "verified" : a.error().message().c_str(),
                   b ? "verified" : b.error().message().c_str(),
                   untrusted ? "with the intermediate" : "leaf alone");
      std::abort();
    }
  }
}

}  // namespace vantrel::fuzz

#endif  // VANTREL_FUZZ_TLS_FIXTURES_H_
