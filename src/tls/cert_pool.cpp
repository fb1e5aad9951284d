// Certificate sets with lazily parsed members.
#include "tls/cert_pool.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "tls/der.h"
#include "tls/pem.h"

namespace vantrel::tls {
namespace {

// textHash is a quick hash of a PEM body: its length and a few words from
// its start, middle and end. Equal bodies share it; the few unequal ones
// that do too are told apart by comparing them whole.
uint64_t textHash(std::string_view body) {
  size_t n = body.size();
  uint64_t h = n * 0x9e3779b97f4a7c15ull;
  for (size_t at : {size_t{0}, n / 4, n / 2, n - std::min<size_t>(n, 8)}) {
    uint64_t w = 0;
    // A fixed-size copy is one load; only a body under 8 bytes needs more.
    if (n - at >= 8)
      std::memcpy(&w, body.data() + at, 8);
    else
      std::memcpy(&w, body.data() + at, n - at);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

// keyOf is the nameKey of name as OpenSSL reads it. The name keeps the
// bytes it was read from; when they are not DER (OpenSSL reads some BER
// forms and compares such a name equal to its DER form), the name is
// encoded again from its attributes, which gives DER, and that is keyed.
uint64_t keyOf(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (X509_NAME_get0_der(name, &der, &len) != 1) {
    ERR_clear_error();
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char*>(der), len);
  if (std::optional<uint64_t> key = derNameKey(bytes)) return *key;
  struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
  };
  std::unique_ptr<X509_NAME, NameFree> copy(X509_NAME_new());
  bool ok = copy != nullptr;
  for (int i = 0; ok && i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // -1 joins the relative distinguished name of the entry before.
    bool sameRdn =
        i > 0 && X509_NAME_ENTRY_set(entry) ==
                     X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i - 1));
    ok = X509_NAME_add_entry(copy.get(), entry, -1, sameRdn ? -1 : 0) == 1;
  }
  unsigned char* out = nullptr;
  int n = ok ? i2d_X509_NAME(copy.get(), &out) : -1;
  if (n <= 0) {
    ERR_clear_error();
    return nameKey(bytes);
  }
  uint64_t key =
      nameKey({reinterpret_cast<const char*>(out), static_cast<size_t>(n)});
  OPENSSL_free(out);
  return key;
}

// subjectKey is the key of cert's subject.
uint64_t subjectKey(X509* cert) { return keyOf(X509_get_subject_name(cert)); }

}  // namespace

bool CertPool::appendCertsFromPEM(std::string_view pem) {
  texts_.emplace_back(pem);
  return addFromPEM(texts_.back(), /*parseFirst=*/true);
}

bool CertPool::indexCertsFromPEM(std::string pem) {
  if (std::optional<bool> held = heldYield(pem)) return *held;
  // Room for the blocks a text of this size holds at most when its
  // certificates are of a usual size (a PEM root takes 1.2 to 2.5 kB), so
  // that a bundle fills the indexes without regrowing them.
  // Grown geometrically, so that many small texts do not regrow them each.
  if (size_t blocks = entries_.size() + pem.size() / 1024;
      blocks > entries_.capacity()) {
    blocks = std::max(blocks, 2 * entries_.size());
    entries_.reserve(blocks);
    byText_.reserve(blocks);
    byKey_.reserve(blocks);
  }
  texts_.push_back(std::move(pem));
  return addFromPEM(texts_.back(), /*parseFirst=*/false);
}

std::optional<bool> CertPool::heldYield(std::string_view pem) const {
  // A body held was cut by the PEM scanner, so its first line holds no
  // colon and no END line starts inside it: set between these two lines it
  // scans as the one block it was, and the text after it as if alone.
  constexpr std::string_view kHead = "-----BEGIN CERTIFICATE-----\n";
  constexpr std::string_view kTail = "\n-----END CERTIFICATE-----\n";
  if (pem.empty()) return std::nullopt;
  bool yields = false;
  while (!pem.empty()) {
    if (!pem.starts_with(kHead)) return std::nullopt;
    // The END line found by its first '-' (one memchr): a body holding a
    // dash is left to the full scanner.
    size_t dash = pem.find('-', kHead.size());
    if (dash == std::string_view::npos || dash <= kHead.size() + 1 ||
        pem.compare(dash - 1, kTail.size(), kTail) != 0) {
      return std::nullopt;
    }
    size_t end = dash - 1;
    long at = findText(pem.substr(kHead.size(), end - kHead.size()));
    if (at < 0) return std::nullopt;
    if (entries_[static_cast<size_t>(at)].state != State::Failed) yields = true;
    pem.remove_prefix(end + kTail.size());
  }
  return yields;
}

bool CertPool::addFromPEM(std::string_view pem, bool parseFirst) {
  bool any = false;
  std::string der;
  std::string_view data = pem;
  while (std::optional<PEMSpan> span = nextPEMSpan(data)) {
    bool wanted = span->type == "CERTIFICATE" && span->headers.empty();
    // A body seen before decodes to the same certificate: the system
    // directories repeat the bundle, file by file.
    if (long seen = wanted ? findText(span->body) : -1; seen >= 0) {
      data = span->next;
      Entry& e = entries_[static_cast<size_t>(seen)];
      if (parseFirst && e.state == State::Unparsed) parse(e, nullptr);
      bool yields = e.state != State::Failed &&
                    (!parseFirst || e.state != State::Unparsed);
      if (yields) {
        any = true;
        parseFirst = false;
      }
      continue;
    }
    if (wanted && !parseFirst) {
      bool valid = true;
      if (indexBlock(*span, der, valid)) any = true;
      data = valid ? span->next : span->resume;
      continue;
    }
    der.clear();
    if (!decodeBase64(span->body, der)) {
      data = span->resume;
      continue;
    }
    data = span->next;
    if (!wanted) continue;
    // The first block that parses settles the answer.
    ++parses_;
    base::Result<X509Ptr> cert = parseCertificate(der);
    if (!cert) continue;
    Entry e;
    e.key = subjectKey(cert->get());
    e.body = span->body;
    e.cert = std::move(*cert);
    e.state = State::Parsed;
    addEntry(std::move(e));
    any = true;
    parseFirst = false;
  }
  return any;
}

bool CertPool::indexBlock(const PEMSpan& span, std::string& der, bool& valid) {
  valid = true;
  der.clear();
  std::string_view body = span.body;
  Entry e;
  e.body = body;
  if (span.dashFree) {
    // Whether all of the body is valid base64 then decides only whether it
    // yields a certificate, not where scanning goes on: only the start that
    // holds the subject is decoded now, the rest when the certificate is
    // needed. Every round asks for more than is decoded, so it reads
    // further or reaches the end of the body, where the scan is complete
    // and needs nothing: the loop ends.
    Base64Reader reader(body);
    for (size_t want = 64;;) {
      if (!reader.readTo(want, der)) {
        valid = false;
        return false;
      }
      SubjectScan scan = scanCertificateSubject(der, reader.done());
      if (!scan.subject.empty()) {
        // A subject that is not DER is keyed as OpenSSL reads it, below.
        std::optional<uint64_t> key = derNameKey(scan.subject);
        if (!key) break;
        e.key = *key;
        addEntry(std::move(e));
        return true;
      }
      if (scan.need == 0) break;
      want = std::max(scan.need, der.size() + 1);
    }
    if (!reader.readTo(SIZE_MAX, der)) {
      valid = false;
      return false;
    }
  } else {
    if (!decodeBase64(body, der)) {
      valid = false;
      return false;
    }
    std::optional<std::string_view> subject = certificateSubject(der);
    if (std::optional<uint64_t> key =
            subject ? derNameKey(*subject) : std::nullopt) {
      e.key = *key;
      addEntry(std::move(e));
      return true;
    }
  }
  // Not the shape the walker knows, but perhaps a certificate OpenSSL reads.
  ++parses_;
  base::Result<X509Ptr> cert = parseCertificate(der);
  if (!cert) return false;
  e.key = subjectKey(cert->get());
  e.cert = std::move(*cert);
  e.state = State::Parsed;
  addEntry(std::move(e));
  return true;
}

void CertPool::addEntry(Entry e) {
  size_t at = entries_.size();
  if (!e.body.empty()) byText_.emplace(textHash(e.body), at);
  byKey_.emplace(e.key, at);
  entries_.push_back(std::move(e));
}

long CertPool::findText(std::string_view body) const {
  auto [first, last] = byText_.equal_range(textHash(body));
  for (auto it = first; it != last; ++it) {
    if (entries_[it->second].body == body) return static_cast<long>(it->second);
  }
  return -1;
}

void CertPool::addCert(X509Ptr cert) {
  Entry e;
  e.key = subjectKey(cert.get());
  e.cert = std::move(cert);
  e.state = State::Parsed;
  addEntry(std::move(e));
}

bool CertPool::der(const Entry& e, std::string& out) const {
  out.clear();
  if (!e.body.empty()) return decodeBase64(e.body, out);
  if (!e.cert) return false;
  unsigned char* buf = nullptr;
  int len = i2d_X509(e.cert.get(), &buf);
  if (len <= 0) {
    ERR_clear_error();
    return false;
  }
  out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return true;
}

std::vector<size_t> CertPool::withKey(uint64_t key) const {
  std::vector<size_t> out;
  auto [first, last] = byKey_.equal_range(key);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

void CertPool::parse(Entry& e, X509_STORE* store) const {
  std::string bytes;
  if (!der(e, bytes)) {
    e.state = State::Failed;
    return;
  }
  // A certificate equal to one already parsed is not parsed again.
  std::string other;
  for (size_t i : withKey(e.key)) {
    const Entry& o = entries_[i];
    if (&o != &e && o.state == State::Parsed && der(o, other) &&
        other == bytes) {
      e.state = State::Duplicate;
      return;
    }
  }
  ++parses_;
  base::Result<X509Ptr> cert = parseCertificate(bytes);
  if (!cert) {
    e.state = State::Failed;
    return;
  }
  e.cert = std::move(*cert);
  e.state = State::Parsed;
  if (store) X509_STORE_add_cert(store, e.cert.get());
}

bool CertPool::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const Entry& e) { return e.state != State::Failed; });
}

X509* CertPool::findIssuer(const X509_NAME* name, X509_STORE* store) const {
  uint64_t key = keyOf(name);
  std::lock_guard<std::mutex> lock(mu_);
  X509* match = nullptr;
  for (size_t i : withKey(key)) {
    Entry& e = entries_[i];
    if (e.state == State::Unparsed) parse(e, store);
    if (!match && e.state == State::Parsed &&
        X509_NAME_cmp(X509_get_subject_name(e.cert.get()), name) == 0) {
      match = e.cert.get();
    }
  }
  return match;
}

int CertPool::lookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type,
                              const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  const auto* pool =
      static_cast<const CertPool*>(X509_LOOKUP_get_method_data(lookup));
  if (!pool) return 0;
  ERR_set_mark();
  X509* cert = pool->findIssuer(name, X509_LOOKUP_get_store(lookup));
  ERR_pop_to_mark();
  if (!cert || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  // OpenSSL's own lookups hand back a certificate the store holds without a
  // reference of ret's own; the caller takes one.
  X509_free(cert);
  return 1;
}

X509_STORE* CertPool::store() const {
  std::call_once(storeOnce_, [this] {
    initOpenSSL();
    static X509_LOOKUP_METHOD* method = [] {
      X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("vantrel certificate pool");
      if (m) X509_LOOKUP_meth_set_get_by_subject(m, lookupBySubject);
      return m;
    }();
    std::lock_guard<std::mutex> lock(mu_);
    store_.reset(X509_STORE_new());
    X509_STORE* store = store_.get();
    for (const Entry& e : entries_) {
      if (e.state == State::Parsed) X509_STORE_add_cert(store, e.cert.get());
    }
    // OpenSSL asks the lookup only for names the store holds no certificate
    // of, so the namesakes of a certificate parsed already are parsed now:
    // it then chooses among all of them, as among certificates loaded whole.
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].state != State::Parsed) continue;
      for (size_t j : withKey(entries_[i].key)) {
        if (entries_[j].state == State::Unparsed) parse(entries_[j], store);
      }
    }
    bool lazy =
        std::any_of(entries_.begin(), entries_.end(),
                    [](const Entry& e) { return e.state == State::Unparsed; });
    if (lazy && method) {
      X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
      if (lookup)
        X509_LOOKUP_set_method_data(lookup, const_cast<CertPool*>(this));
    }
    ERR_clear_error();
  });
  return store_.get();
}

}  // namespace vantrel::tls
