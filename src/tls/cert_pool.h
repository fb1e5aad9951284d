// Sets of trusted certificates, parsed only when a verification needs them.
#ifndef VANTREL_TLS_CERT_POOL_H_
#define VANTREL_TLS_CERT_POOL_H_

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tls/openssl.h"
#include "tls/pem.h"

namespace vantrel::tls {

// CertPool is a set of X.509 certificates without duplicates. It is filled
// first and then shared read-only; store() may be called from any thread.
//
// Parsing a certificate costs OpenSSL about a million instructions, so a
// pool keeps most of its certificates as PEM text indexed by the key of
// their subject (nameKey) and parses one only when a verification looks
// for an issuer of that name.
class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // appendCertsFromPEM adds the certificate of every block of pem whose type
  // is exactly "CERTIFICATE", that carries no header lines and whose
  // contents parse as X.509. Other blocks are passed over silently; a
  // certificate already held is not added again. It returns true when at
  // least one block yielded a certificate, even one already held.
  //
  // Blocks are parsed up to the first one that parses, which settles the
  // answer; the later ones are indexed as indexCertsFromPEM does, and one
  // of them that fails to parse when it is needed is passed over then.
  bool appendCertsFromPEM(std::string_view pem);

  // indexCertsFromPEM adds the blocks of pem that appendCertsFromPEM would
  // consider, keeping pem, without parsing them: a block yields a
  // certificate when the start of its DER has the shape of one up to the
  // subject (scanCertificateSubject); the rest of the block is decoded when
  // the certificate is needed. A block without that shape is parsed at
  // once, so no certificate OpenSSL can read is lost. It returns true when
  // at least one block yielded a certificate, even one already held. The
  // system trust store is loaded this way.
  bool indexCertsFromPEM(std::string pem);

  // heldYield tells, while the pool is being filled, whether indexing pem
  // would add nothing because each certificate block in it is held
  // already, and if so what indexCertsFromPEM would return; nullopt when it
  // may add something or when pem is not in the shape checked quickly:
  // "CERTIFICATE" blocks without headers, LF line ends, nothing around or
  // between them (the form of Debian's bundle and of every file in its
  // certificate directory).
  std::optional<bool> heldYield(std::string_view pem) const;

  // addCert adds a parsed certificate.
  void addCert(X509Ptr cert);

  // empty reports whether the pool holds no certificate.
  bool empty() const;

  // store is an X509_STORE for the certificates, made at its first use and
  // kept. Certificates already parsed are in it; OpenSSL finds the others
  // through a lookup method (X509_LOOKUP) that it calls with the name of
  // each issuer it searches for and that does not hold yet: the lookup
  // parses the certificates whose subject key is that name's, adds those
  // that parse to the store (all of them, so that OpenSSL can choose among
  // certificates of one name) and returns one whose subject is the name by
  // X509_NAME_cmp. The pool must not change afterwards.
  X509_STORE* store() const;

 private:
  // The tests' view of what a pool holds and parsed
  // (tls/internal/cert_pool_test_peer.h).
  friend class CertPoolTestPeer;

  enum class State : uint8_t { Unparsed, Parsed, Failed, Duplicate };

  // Entry is one certificate held: its PEM body, in a text the pool keeps,
  // or, for one added parsed, none.
  struct Entry {
    uint64_t key = 0;  // nameKey of the subject
    std::string_view body;
    State state = State::Unparsed;
    X509Ptr cert;
  };

  // addFromPEM is appendCertsFromPEM (parseFirst) or indexCertsFromPEM;
  // pem is one of texts_.
  bool addFromPEM(std::string_view pem, bool parseFirst);
  // indexBlock adds the certificate block span as indexCertsFromPEM does
  // and says whether it yielded one; valid is false when its body was found
  // not to be valid base64.
  bool indexBlock(const PEMSpan& span, std::string& scratch, bool& valid);
  // findText returns the entry holding body, or -1.
  long findText(std::string_view body) const;
  // der decodes the DER of e into out; false when it cannot.
  bool der(const Entry& e, std::string& out) const;
  // parse parses the DER of e, which must be Unparsed, into Parsed or Failed
  // (Duplicate when an entry of its key already parsed has the same bytes),
  // and adds a parsed certificate to store (may be null).
  void parse(Entry& e, X509_STORE* store) const;
  // findIssuer is the lookup: see store().
  X509* findIssuer(const X509_NAME* name, X509_STORE* store) const;
  // withKey returns the entries whose key is key, in the order added.
  std::vector<size_t> withKey(uint64_t key) const;
  // addEntry adds e to entries_ and the indexes.
  void addEntry(Entry e);

  // lookupBySubject is the lookup method's get_by_subject hook.
  static int lookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type,
                             const X509_NAME* name, X509_OBJECT* ret);

  mutable std::vector<Entry> entries_;
  std::deque<std::string> texts_;  // the PEM texts the entries point into
  std::unordered_multimap<uint64_t, size_t> byText_;  // quick text hash
  std::unordered_multimap<uint64_t, size_t> byKey_;   // subject key
  mutable size_t parses_ = 0;
  mutable std::mutex mu_;  // entries_ and parses_ once the store exists
  mutable std::once_flag storeOnce_;
  mutable X509StorePtr store_;
};

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_CERT_POOL_H_
