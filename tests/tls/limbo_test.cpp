// The server-side path validation cases of x509-limbo (C2SP), run through
// the verifier the handshake uses. The data is in tests/data/x509-limbo
// (with its licence and provenance); the test fails when it is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tls/cert_pool.h"
#include "tls/openssl.h"
#include "tls/pem.h"
#include "tls/verify.h"

namespace vantrel::tls {
namespace {

// JSON is a parsed JSON value; a small reader is all the file needs.
struct JSON {
  // The null type comes first, so a default-constructed JSON is null; operator[] relies on that
  // for its missing-key value. All numbers are kept as double. Arrays and objects hold their
  // children by value, so copying a JSON copies the whole subtree.
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<JSON>,
               std::map<std::string, JSON>>
      v;
  // True for an explicit null and also for a key that is absent, because operator[] returns a null
  // value for it. The test's filters treat the two alike.
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  // std::get throws std::bad_variant_access when the value has another type, so a change in the
  // data's layout fails the test instead of yielding an empty string. arr() and operator[] behave
  // the same way.
  const std::string& str() const { return std::get<std::string>(v); }
  const std::vector<JSON>& arr() const {
    return std::get<std::vector<JSON>>(v);
  }
  // Returns a reference into the tree, or to one shared static null when the key is missing, so
  // lookups copy nothing. The result is valid as long as the tree is.
  const JSON& operator[](const std::string& key) const {
    static const JSON null;
    const auto& m = std::get<std::map<std::string, JSON>>(v);
    auto it = m.find(key);
    return it == m.end() ? null : it->second;
  }
};

// A recursive-descent reader with one cursor, i_, which each helper leaves just after what it
// consumed. A failed read leaves the cursor and the output part-way, so a reader serves for one
// read() only. It keeps a view of the text, which must outlive it; the JSON it fills owns its
// strings.
class JSONReader {
 public:
  explicit JSONReader(std::string_view text) : s_(text) {}
  // The whole input must be one value: after it only white space may follow, so "{} x" is refused
  // even though the object itself parses.
  bool read(JSON& out) {
    bool ok = value(out, 0);
    space();
    return ok && i_ == s_.size();
  }

 private:
  void space() {
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold for bytes above 0x7f.
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
      ++i_;
  }
  // Moves the cursor only on a match, so value() can try one word after another from the same
  // position.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Picks the kind of value from its first character; what is not an object, array, string or
  // known word is tried as a number. out is set only once the value is complete.
  bool value(JSON& out, int depth) {
    // Bounds the recursion so that deep nesting cannot exhaust the stack. The outermost value has
    // depth 0, so 65 nested levels are read and the 66th is refused.
    if (depth > 64) return false;
    space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::map<std::string, JSON> m;
      space();
      // The empty object is handled before the loop because the loop demands a key each time
      // round. For the same reason a comma before the closing brace is an error.
      if (i_ < s_.size() && s_[i_] == '}')
        return ++i_, out.v = std::move(m), true;
      while (true) {
        space();
        std::string key;
        if (!string(key)) return false;
        space();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        // m[key] creates the entry and the value is parsed straight into it. If a key occurs
        // twice, the second value replaces the first.
        if (!value(m[key], depth + 1)) return false;
        space();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_++] != '}') return false;
        out.v = std::move(m);
        return true;
      }
    }
    if (c == '[') {
      ++i_;
      std::vector<JSON> a;
      space();
      if (i_ < s_.size() && s_[i_] == ']')
        return ++i_, out.v = std::move(a), true;
      while (true) {
        // The element is added first and filled in place. The reference from back() stays valid
        // during the recursive call because nested values go into vectors of their own.
        a.emplace_back();
        if (!value(a.back(), depth + 1)) return false;
        space();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_++] != ']') return false;
        out.v = std::move(a);
        return true;
      }
    }
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      out.v = std::move(str);
      return true;
    }
    if (literal("true")) return out.v = true, true;
    if (literal("false")) return out.v = false, true;
    if (literal("null")) return out.v = nullptr, true;
    size_t start = i_;
    // The run is cut out by its characters alone. It is then copied into a std::string because
    // strtod needs a terminating null, which a string_view does not promise.
    while (i_ < s_.size() && std::string_view("+-.0123456789eE").find(s_[i_]) !=
                                 std::string_view::npos) {
      ++i_;
    }
    // An empty run means the character starts no known kind of value, such as the "]" that follows
    // a trailing comma in an array.
    if (start == i_) return false;
    out.v =
        std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }
  // Expects the cursor on the opening quote and appends to out, so callers pass an empty string.
  // Running out of text before the closing quote is a failure.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          // All four hex digits must be present before they are cut out, since substr would
          // silently return fewer at the end of the text.
          if (i_ + 4 > s_.size()) return false;
          unsigned cp = static_cast<unsigned>(
              std::strtoul(std::string(s_.substr(i_, 4)).c_str(), nullptr, 16));
          i_ += 4;
          // Enough for this file: code points below U+0800 (no surrogates).
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          } else {
            out.push_back(static_cast<char>(0xe0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
          }
          break;
        }
        // The escaped quote, backslash and slash stand for themselves, so they need no case of
        // their own.
        default:
          out.push_back(e);
      }
    }
    return false;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// limboPath is VANTREL_LIMBO_JSON when set, else the shared data directory
// beside the checkout (a clone of the repository: ../shared; a worktree
// under wt/: ../../shared).
std::string limboPath() {
  return std::string(VANTREL_TEST_DATA_DIR) + "/x509-limbo/limbo.json";
}

// Gathers the certificates from a list of PEM strings, each of which may hold several blocks;
// nextPEMBlock moves rest forward until none is left. A block that does not parse as a certificate
// is dropped without an error, so callers must look at the size of the result where a missing
// certificate matters.
std::vector<X509Ptr> certsOf(const JSON& list) {
  std::vector<X509Ptr> out;
  for (const JSON& pem : list.arr()) {
    std::string_view rest = pem.str();
    while (auto block = nextPEMBlock(rest)) {
      if (auto cert = parseCertificate(block->bytes))
        out.push_back(std::move(*cert));
    }
  }
  return out;
}

// parseTime reads "YYYY-MM-DDTHH:MM:SS+00:00".
std::optional<time_t> parseTime(const JSON& j) {
  // A null time gives no value, and the caller then verifies at the current time.
  if (j.isNull()) return std::nullopt;
  tm t{};
  // All six fields are required. The format stops before the "+00:00" offset, which is not looked
  // at, so the fields are taken as UTC.
  if (sscanf(j.str().c_str(), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon,
             &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2024-03-01 is stored as 124, 2, 1.
  // timegm then reads the fields as UTC, whatever the machine's time zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return timegm(&t);
}

// Runs each selected case through verifyServerCertificate, sorts the outcomes into agreements,
// accepts of invalid chains and refusals of valid ones, and then compares the two kinds of
// disagreement with the lists below. A single differing case does not stop the loop, so one run
// reports them all.
TEST(Limbo, ServerCases) {
  std::ifstream in(limboPath(), std::ios::binary);
  ASSERT_TRUE(in) << "no x509-limbo data at " << limboPath();
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  JSON root;
  ASSERT_TRUE(JSONReader(text).read(root)) << "limbo.json does not parse";

  // Cases where the name rule here decides against limbo: a certificate
  // without any SAN extension is matched on its common name.
  const std::set<std::string> acceptByNameRule = {"webpki::san::no-san",
                                                  "webpki::v1-cert"};
  // Rules limbo checks that belong to how certificates are issued (RFC 5280
  // profile "MUST"s for CAs, the CA/Browser Forum baseline requirements),
  // not to path validation; this verifier, like Go's crypto/x509, accepts
  // these chains.
  const char* kIssuance = "issuance rule, not checked by the validator";
  const char* kCABF = "CA/Browser Forum profile, not checked by the validator";
  // Only the ids take part in the checks; the text beside each is for the reader. An id listed
  // here must be accepted by the verifier while limbo expects a failure, or the test fails.
  const std::map<std::string, const char*> acceptedByDesign = {
      {"rfc5280::aki::leaf-missing-aki", kIssuance},
      {"rfc5280::aki::intermediate-missing-aki", kIssuance},
      {"rfc5280::aki::cross-signed-root-missing-aki", kIssuance},
      {"rfc5280::ski::root-missing-ski", kIssuance},
      {"rfc5280::ski::intermediate-missing-ski", kIssuance},
      {"rfc5280::serial::too-long", kIssuance},
      {"rfc5280::serial::zero", kIssuance},
      {"rfc5280::ca-empty-subject", kIssuance},
      {"rfc5280::root-non-critical-basic-constraints", kIssuance},
      {"rfc5280::leaf-ku-keycertsign", kIssuance},
      {"rfc5280::pc::ica-noncritical-pc", kIssuance},
      {"rfc5280::nc::permitted-dns-match-noncritical", kIssuance},
      {"rfc5280::nc::not-allowed-in-ee-noncritical", kIssuance},
      {"rfc5280::nc::not-allowed-in-ee-critical", kIssuance},
      {"rfc5280::san::noncritical-with-empty-subject", kIssuance},
      {"rfc5280::nc::invalid-dnsname-leading-period",
       "a leading-period constraint is read as a domain suffix, as most "
       "validators do"},
      {"rfc5280::san::underscore-dns",
       "underscores are accepted in host names, common outside the WebPKI"},
      {"webpki::aki::root-with-aki-missing-keyidentifier", kCABF},
      {"webpki::aki::root-with-aki-authoritycertissuer", kCABF},
      {"webpki::aki::root-with-aki-authoritycertserialnumber", kCABF},
      {"webpki::aki::root-with-aki-all-fields", kCABF},
      {"webpki::aki::root-with-aki-ski-mismatch", kCABF},
      {"webpki::cn::ipv4-hex-mismatch", kCABF},
      {"webpki::cn::ipv4-leading-zeros-mismatch", kCABF},
      {"webpki::cn::ipv6-uppercase-mismatch", kCABF},
      {"webpki::cn::ipv6-uncompressed-mismatch", kCABF},
      {"webpki::cn::ipv6-non-rfc5952-mismatch", kCABF},
      {"webpki::cn::punycode-not-in-san", kCABF},
      {"webpki::cn::utf8-vs-punycode-mismatch", kCABF},
      {"webpki::cn::not-in-san", kCABF},
      {"webpki::cn::case-mismatch", kCABF},
      {"webpki::eku::ee-anyeku", kCABF},
      {"webpki::eku::ee-critical-eku", kCABF},
      {"webpki::eku::ee-without-eku",
       "no EKU extension allows every use (RFC 5280 section 4.2.1.12)"},
      {"webpki::eku::root-has-eku", kCABF},
      {"webpki::san::public-suffix-wildcard-san",
       "a leftmost \"*\" matches any one label, public suffix or not"},
      {"webpki::san::public-suffix-multi-label-wildcard-san",
       "a leftmost \"*\" matches any one label, public suffix or not"},
      {"webpki::san::public-suffix-private-namespace-wildcard-san",
       "a leftmost \"*\" matches any one label, public suffix or not"},
      {"webpki::san::san-critical-with-nonempty-subject", kCABF},
      {"webpki::forbidden-rsa-not-divisible-by-8-in-root", kCABF},
      {"webpki::forbidden-rsa-key-not-divisible-by-8-in-leaf", kCABF},
      {"webpki::ee-basicconstraints-ca", kCABF},
  };
  // Chains limbo calls valid that stay refused, each for a rule this
  // verifier keeps. (Accepted now, so no longer listed: a certificate at the
  // very second of its notAfter, RFC 5280 section 4.1.2.5; and the two
  // name-constraint graphs where the first path OpenSSL builds fails but
  // another is valid, which the verifier now tries.)
  const char* kKeyUsage =
      "the leaf's key usage allows certificate signing only, so its key may "
      "not sign a TLS handshake (RFC 5280 section 4.2.1.3, RFC 8446 section "
      "4.4.2.2); the path itself is valid";
  // Here the reason matters as well: the check near the end compares this pointer with kKeyUsage
  // to decide which error message the case must give.
  const std::map<std::string, const char*> refusedValid = {
      {"pathlen::validation-ignores-pathlen-in-leaf", kKeyUsage},
      {"rfc5280::ca-as-leaf", kKeyUsage},
  };
  int run = 0, agree = 0;
  std::vector<std::string> unsafeAccepts, rejectsOfValid;
  std::map<std::string, std::string> reasons;  // why a case was refused
  for (const JSON& tc : root["testcases"].arr()) {
    const std::string& id = tc["id"].str();
    // Cases skipped by this and the next filters are not counted in run. A listed id that falls to
    // a filter is later reported as one to drop, because it can no longer disagree.
    if (tc["validation_kind"].str() != "SERVER") continue;
    if (!tc["crls"].isNull() && !tc["crls"].arr().empty()) continue;  // no CRLs
    if (!tc["max_chain_depth"].isNull()) continue;  // no depth option
    const JSON& peer = tc["expected_peer_name"];
    if (peer.isNull()) continue;
    const std::string& kind = peer["kind"].str();
    if (kind != "DNS" && kind != "IP") continue;

    std::vector<X509Ptr> trusted = certsOf(tc["trusted_certs"]);
    std::vector<X509Ptr> untrusted = certsOf(tc["untrusted_intermediates"]);
    // Wraps the single PEM string in a one-element array so that certsOf can read it too.
    std::vector<X509Ptr> leaf =
        certsOf(JSON{{std::vector<JSON>{tc["peer_certificate"]}}});
    bool accepted = false;
    // Anything but exactly one parsed leaf counts as a refusal, with no message recorded in
    // reasons. This lets cases whose leaf cannot even be parsed agree with an expected failure.
    if (leaf.size() == 1) {
      // A new pool for each case keeps the roots of one case from being trusted in the next.
      CertPool pool;
      for (X509Ptr& c : trusted) pool.addCert(std::move(c));
      X509StackPtr chain(sk_X509_new_null());
      // sk_X509_push stores the bare pointer and takes no reference of its own. release() keeps
      // the X509Ptr in untrusted from freeing a certificate that chain still points to.
      for (X509Ptr& c : untrusted) sk_X509_push(chain.get(), c.release());
      VerifyOptions options;
      options.atTime = parseTime(tc["validation_time"]);
      if (!options.atTime) options.atTime = time(nullptr);
      auto verified =
          verifyServerCertificate(pool.store(), leaf[0].get(), chain.get(),
                                  peer["value"].str(), options);
      accepted = verified.has_value();
      if (!verified) reasons[id] = verified.error().message();
    }
    // The ids in acceptByNameRule count as expected successes whatever limbo says, so accepting
    // them is an agreement and refusing them would be reported.
    bool expected = tc["expected_result"].str() == "SUCCESS" ||
                    acceptByNameRule.contains(id);
    ++run;
    if (accepted == expected) {
      ++agree;
    } else if (accepted) {
      unsafeAccepts.push_back(id);
    } else {
      rejectsOfValid.push_back(id);
    }
  }
  // Every disagreement must be a documented one, and every documented one
  // must still occur (so that the list stays true).
  std::string unexpected;
  for (const auto& id : unsafeAccepts) {
    if (!acceptedByDesign.contains(id))
      unexpected += "\n  accepted although invalid: " + id;
  }
  for (const auto& id : rejectsOfValid) {
    if (!refusedValid.contains(id))
      unexpected +=
          "\n  rejected although valid: " + id + " (" + reasons[id] + ")";
  }
  // Holds the ids of all disagreements in both directions, so that the two loops below can find
  // entries that no longer occur.
  std::set<std::string> seen(unsafeAccepts.begin(), unsafeAccepts.end());
  seen.insert(rejectsOfValid.begin(), rejectsOfValid.end());
  for (const auto& [id, why] : acceptedByDesign) {
    // An entry is missing from seen when the verifier now gives limbo's result, and also when the
    // case was skipped or is gone from the data.
    if (!seen.contains(id))
      unexpected += "\n  now agrees, drop from the list: " + id;
  }
  for (const auto& [id, why] : refusedValid) {
    if (!seen.contains(id))
      unexpected += "\n  now agrees, drop from the list: " + id;
  }
  // And each stays refused for the reason given, not by accident.
  for (const auto& [id, why] : refusedValid) {
    // Compares pointers, not text, which works because the map stores kKeyUsage itself. An entry
    // added with another reason gets no message check here.
    if (why == kKeyUsage) {
      EXPECT_EQ(reasons[id], "x509: unsuitable certificate purpose") << id;
    }
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected;
  // Against the rules this client follows (limbo with the documented
  // accepts), only the listed refusals differ.
  int agreeByRules = agree + static_cast<int>(unsafeAccepts.size());
  printf(
      "limbo: %d server cases, %d agree with limbo, %d with the rules here\n",
      run, agree, agreeByRules);
  // Each counted case is an agreement, an accept or a refusal, so agreeByRules equals run minus
  // the refusals of valid chains. With two entries in refusedValid, 200 cases would need at least
  // 198.
  EXPECT_GE(agreeByRules, run - static_cast<int>(refusedValid.size()));
  // A floor on the count, so that a change to the data or to the filters cannot quietly shrink the
  // test to a handful of cases.
  EXPECT_GT(run, 150);
}

}  // namespace
}  // namespace vantrel::tls
