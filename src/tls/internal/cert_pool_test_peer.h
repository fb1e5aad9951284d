// For tests only: what a CertPool holds and how many certificates it has
// parsed, which product code never asks.
#ifndef VANTREL_TLS_INTERNAL_CERT_POOL_TEST_PEER_H_
#define VANTREL_TLS_INTERNAL_CERT_POOL_TEST_PEER_H_

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "tls/cert_pool.h"

namespace vantrel::tls {

// CertPoolTestPeer reads a pool's private state for tests.
class CertPoolTestPeer {
 public:
  // size is the number of distinct certificates pool holds, compared by
  // their DER bytes; one that is held unparsed counts even if it would fail
  // to parse. It decodes every certificate held.
  static size_t size(const CertPool& pool) {
    std::lock_guard<std::mutex> lock(pool.mu_);
    std::set<std::string> distinct;
    std::string bytes;
    for (const CertPool::Entry& e : pool.entries_) {
      if (e.state != CertPool::State::Failed && pool.der(e, bytes))
        distinct.insert(bytes);
    }
    return distinct.size();
  }

  // parseCount is the number of certificates pool has parsed so far
  // (successfully or not), while loading and by lookups together; tests see
  // through it that only the issuers asked for were parsed.
  static size_t parseCount(const CertPool& pool) {
    std::lock_guard<std::mutex> lock(pool.mu_);
    return pool.parses_;
  }
};

}  // namespace vantrel::tls

#endif  // VANTREL_TLS_INTERNAL_CERT_POOL_TEST_PEER_H_
