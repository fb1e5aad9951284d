// Decoding a Workload API response into the SVID and the bundles.
#include "spiffe/x509_context.h"

#include <vector>

#include "base/quote.h"
#include "tls/der.h"
#include "tls/openssl.h"
#include "workload.pb.h"

namespace vantrel::spiffe {
namespace {

base::Error fail(std::string text) { return base::Error(std::move(text)); }

// parseCertificates parses concatenated DER certificates, at most limit of
// them. It fails on bytes that are not one whole DER element after another
// and on a certificate that does not parse.
base::Result<std::vector<tls::X509Ptr>> parseCertificates(std::string_view der,
                                                          size_t limit,
                                                          bool& overLimit) {
  std::vector<tls::X509Ptr> certs;
  overLimit = false;
  while (!der.empty()) {
    if (certs.size() == limit) {
      overLimit = true;
      return std::unexpected(fail("too many certificates"));
    }
    std::optional<tls::DERElement> element = tls::readDERElement(der);
    if (!element || element->tag != 0x30)
      return std::unexpected(
          fail("x509: malformed certificate: not a DER SEQUENCE"));
    base::Result<tls::X509Ptr> cert = tls::parseCertificate(element->whole);
    if (!cert) return std::unexpected(cert.error());
    certs.push_back(std::move(*cert));
  }
  return certs;
}

// Bundles collects the bundles within kMaxBundleCertificates.
struct Bundles {
  std::map<std::string, std::shared_ptr<const tls::CertPool>> byDomain;
  size_t certificates = 0;

  // add parses der as the bundle of trustDomain. what names it in errors.
  base::Result<void> add(const std::string& trustDomain, std::string_view der,
                         const std::string& what) {
    bool overLimit = false;
    auto certs = parseCertificates(der, kMaxBundleCertificates - certificates,
                                   overLimit);
    if (overLimit)
      return std::unexpected(fail(
          base::strprintf("the trust bundles hold more than %zu certificates",
                          kMaxBundleCertificates)));
    if (!certs)
      return std::unexpected(fail(what + ": " + certs.error().message()));
    if (certs->empty()) return std::unexpected(fail(what + " is empty"));
    certificates += certs->size();
    auto pool = std::make_shared<tls::CertPool>();
    for (tls::X509Ptr& cert : *certs) pool->addCert(std::move(cert));
    byDomain[trustDomain] = std::move(pool);
    return {};
  }
};

}  // namespace

base::Result<X509Context> decodeX509SVIDResponse(std::string_view message) {
  // Reasons from OpenSSL reach the user in these texts.
  tls::initOpenSSL(/*withReasonTexts=*/true);
  X509SVIDResponse response;
  if (!response.ParseFromArray(message.data(),
                               static_cast<int>(message.size())))
    return std::unexpected(
        fail("the response does not decode as an X509SVIDResponse"));
  if (response.svids_size() == 0)
    return std::unexpected(fail("the response holds no X.509 SVID"));
  const X509SVID& first = response.svids(0);

  if (first.x509_svid().empty())
    return std::unexpected(fail("the SVID's certificate chain is empty"));
  bool overLimit = false;
  auto chain =
      parseCertificates(first.x509_svid(), kMaxChainCertificates, overLimit);
  if (overLimit)
    return std::unexpected(fail(base::strprintf(
        "the SVID's certificate chain holds more than %zu certificates",
        kMaxChainCertificates)));
  if (!chain)
    return std::unexpected(
        fail("the SVID's certificate chain: " + chain.error().message()));

  base::Result<tls::EVPPKeyPtr> key =
      tls::parsePrivateKey(first.x509_svid_key());
  if (!key)
    return std::unexpected(
        fail("the SVID's private key: " + key.error().message()));
  X509* leaf = chain->front().get();
  if (auto matched = tls::checkKeyMatchesCertificate(leaf, key->get());
      !matched)
    return std::unexpected(
        fail("the SVID's private key does not match its certificate: " +
             matched.error().message()));
  base::Result<tls::SPIFFEID> id = tls::certificateSPIFFEID(leaf);
  if (!id)
    return std::unexpected(
        fail("the SVID's certificate: " + id.error().message()));
  // Presented as it is, such an SVID would only fail in a server's
  // handshake later, with a reason the probe never sees.
  if (auto fault = tls::leafSVIDFault(leaf, *id))
    return std::unexpected(fail("the SVID's certificate " + *fault));

  Bundles bundles;
  if (auto own = bundles.add(id->trustDomain, first.bundle(),
                             "the SVID's trust bundle");
      !own)
    return std::unexpected(own.error());
  // Map order is unspecified on the wire; sort the keys so that the same
  // response always fails the same way.
  // A key given twice is a map entry replaced: the last one counts.
  std::map<std::string, const std::string*> federated;
  for (const FederatedBundle& entry : response.federated_bundles())
    federated[entry.key()] = &entry.value();
  for (const auto& [name, der] : federated) {
    std::string what = "federated bundle " + base::quote(name);
    base::Result<std::string> domain = tls::parseTrustDomain(name);
    if (!domain)
      return std::unexpected(
          fail(what + ": invalid trust domain: " + domain.error().message()));
    if (*domain == id->trustDomain) continue;  // the SVID's own bundle wins
    if (auto added = bundles.add(*domain, *der, what); !added)
      return std::unexpected(added.error());
  }

  X509Context context;
  context.id = std::move(*id);
  context.svid =
      std::make_shared<const tls::KeyPair>(std::move(*chain), std::move(*key));
  context.bundles = std::move(bundles.byDomain);
  return context;
}

}  // namespace vantrel::spiffe
