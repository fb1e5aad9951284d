// DNS query encoding, the search list and reply parsing.
#include "rpc/dns_message.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/error.h"

namespace vantrel::rpc {
namespace {

// skipName moves pos past a possibly compressed domain name; false when
// the name runs past the reply.
bool skipName(const unsigned char* abuf, size_t alen, size_t& pos) {
  // A name of at most 255 bytes has no more than 127 labels and the root, so 128 rounds suffice
  // for a valid one.
  for (int labels = 0; labels < 128 && pos < alen; ++labels) {
    unsigned len = abuf[pos];
    if ((len & 0xc0) == 0xc0) {  // a pointer ends the name
      // The pointer is stepped over, not followed, since only the position after the name matters.
      // The check after it rejects a pointer whose second byte lies past the reply.
      pos += 2;
      return pos <= alen;
    }
    if ((len & 0xc0) != 0) return false;
    // A label "www" moves pos by 4: its length byte and three letters. If that passes the end, the
    // loop condition stops before the next read.
    pos += 1 + len;
    if (len == 0) return pos <= alen;
  }
  return false;
}

}  // namespace

// Returns nullopt for a name that DNS cannot carry; sendNext() then tries the next candidate.
std::optional<std::string> encodeQuery(std::string_view name, int type,
                                       uint16_t id) {
  std::string q;
  auto put16 = [&q](unsigned v) {
    q.push_back(static_cast<char>((v >> 8) & 0xff));
    q.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  put16(0x0100);  // RD
  put16(1);       // one question
  // The answer, authority and additional counts are zero, which completes the 12-byte header.
  put16(0);
  put16(0);
  put16(0);
  if (name.ends_with('.')) name.remove_suffix(1);
  // 253 characters of text become 255 bytes on the wire, with the first length byte and the
  // closing zero.
  if (name.empty() || name.size() > 253) return std::nullopt;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // An empty label, as in "a..b", would write a zero length and end the name early. Above 63,
    // the length byte would run into the two bits that mark a pointer.
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  q.push_back('\0');
  put16(static_cast<unsigned>(type));
  put16(ns_c_in);
  return q;
}

// NOERROR without answers becomes ARES_ENODATA, which makes onAnswer() try the next name of the
// search list.
int replyStatus(const unsigned char* abuf, int alen) {
  if (alen < 12) return ARES_EBADRESP;
  int answers = abuf[6] << 8 | abuf[7];
  switch (abuf[3] & 0x0f) {
    case ns_r_noerror:
      return answers > 0 ? ARES_SUCCESS : ARES_ENODATA;
    case ns_r_formerr:
      return ARES_EFORMERR;
    case ns_r_servfail:
      return ARES_ESERVFAIL;
    case ns_r_nxdomain:
      return ARES_ENOTFOUND;
    case ns_r_notimpl:
      return ARES_ENOTIMP;
    case ns_r_refused:
      return ARES_EREFUSED;
    default:
      return ARES_EBADRESP;
  }
}

int parseAddresses(const unsigned char* abuf, int alenInt, int family,
                   std::vector<std::string>& out) {
  size_t alen = static_cast<size_t>(alenInt);
  if (alen < 12) return ARES_EBADRESP;
  unsigned questions = abuf[4] << 8 | abuf[5];
  unsigned answers = abuf[6] << 8 | abuf[7];
  size_t pos = 12;
  for (unsigned i = 0; i < questions; ++i) {
    // The 4 bytes after each question's name are its type and class.
    if (!skipName(abuf, alen, pos) || pos + 4 > alen) return ARES_EBADRESP;
    pos += 4;
  }
  int want = family == AF_INET ? ns_t_a : ns_t_aaaa;
  size_t size = family == AF_INET ? 4 : 16;
  // Addresses gather here first, so a reply that proves malformed halfway leaves out untouched.
  std::vector<std::string> found;
  for (unsigned i = 0; i < answers; ++i) {
    // Type, class, TTL and data length take 10 bytes; the length is at offset 8.
    if (!skipName(abuf, alen, pos) || pos + 10 > alen) return ARES_EBADRESP;
    int type = abuf[pos] << 8 | abuf[pos + 1];
    int cls = abuf[pos + 2] << 8 | abuf[pos + 3];
    size_t rdlen = static_cast<size_t>(abuf[pos + 8] << 8 | abuf[pos + 9]);
    pos += 10;
    if (pos + rdlen > alen) return ARES_EBADRESP;
    char text[INET6_ADDRSTRLEN];
    // Other records, such as the CNAMEs before an address, are passed over. The size check keeps
    // inet_ntop() within the record's data.
    if (type == want && cls == ns_c_in && rdlen == size &&
        inet_ntop(family, abuf + pos, text, sizeof text) != nullptr)
      found.emplace_back(text);
    pos += rdlen;
  }
  // A reply holding only a CNAME passes replyStatus() but ends here.
  if (found.empty()) return ARES_ENODATA;
  out.insert(out.end(), found.begin(), found.end());
  return ARES_SUCCESS;
}

int parseSRVTargets(const unsigned char* abuf, int alen,
                    std::vector<SRVTarget>& out) {
  ares_srv_reply* reply = nullptr;
  int status = ares_parse_srv_reply(abuf, alen, &reply);
  for (ares_srv_reply* r = reply; r != nullptr; r = r->next)
    out.push_back({r->host, r->port, r->priority, r->weight});
  if (reply != nullptr) ares_free_data(reply);
  return status;
}

int parseServiceConfig(const unsigned char* abuf, int alen,
                       std::optional<std::string>& out) {
  // A TXT record is one or more strings; ares marks each record's first.
  ares_txt_ext* reply = nullptr;
  int status = ares_parse_txt_reply_ext(abuf, alen, &reply);
  std::vector<std::string> records;
  for (ares_txt_ext* r = reply; r != nullptr; r = r->next) {
    // The test for an empty list ensures that back() has a record to append to.
    if (r->record_start || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(r->txt), r->length);
  }
  if (reply != nullptr) ares_free_data(reply);
  constexpr std::string_view kPrefix = "grpc_config=";
  for (const auto& record : records) {
    // The first match wins. Without one, out stays as it was and the status is still that of the
    // parse.
    if (record.starts_with(kPrefix)) {
      out = record.substr(kPrefix.size());
      break;
    }
  }
  return status;
}

std::vector<std::string> searchList(const std::string& name, int ndots,
                                    const std::vector<std::string>& domains) {
  if (name.ends_with('.')) return {name};
  std::vector<std::string> names;
  // With ndots 1 and domain "corp.example", "db" gives "db.corp.example", then "db"; "db.eu" has a
  // dot and is tried as it stands first.
  bool asIsFirst = std::count(name.begin(), name.end(), '.') >= ndots;
  if (asIsFirst) names.push_back(name);
  for (const auto& d : domains) names.push_back(name + "." + d);
  if (!asIsFirst) names.push_back(name);
  return names;
}

std::vector<std::string> searchList(const std::string& name,
                                    ares_channel channel) {
  if (name.ends_with('.')) return {name};
  ares_options saved{};
  int mask = 0;
  // If the options cannot be read, this default and the empty domain list leave the name itself as
  // the sole candidate.
  int ndots = 1;
  std::vector<std::string> domains;
  if (ares_save_options(channel, &saved, &mask) == ARES_SUCCESS) {
    ndots = saved.ndots;
    for (int i = 0; i < saved.ndomains; ++i)
      domains.emplace_back(saved.domains[i]);
    ares_destroy_options(&saved);
  }
  return searchList(name, ndots, domains);
}

std::string answerText(int status, int timeouts) {
  switch (status) {
    case ARES_SUCCESS:
      return "answered";
    case ARES_ENODATA:
      return "no records of the type (NOERROR)";
    case ARES_ENOTFOUND:
      return "NXDOMAIN";
    case ARES_ESERVFAIL:
      return "SERVFAIL";
    case ARES_EREFUSED:
      return "REFUSED";
    case ARES_EFORMERR:
      return "FORMERR";
    case ARES_ENOTIMP:
      return "NOTIMP";
    case ARES_ETIMEOUT:
      return base::strprintf("timeout (%d tries)", timeouts);
    default:
      return ares_strerror(status);
  }
}

// onAnswer() filters out NOERROR and NXDOMAIN before calling this, so the default covers only the
// remaining codes.
const char* rcodeName(int rcode) {
  switch (rcode) {
    case ns_r_servfail:
      return "SERVFAIL";
    case ns_r_refused:
      return "REFUSED";
    case ns_r_notimpl:
      return "NOTIMP";
    default:
      return "an error";
  }
}

}  // namespace vantrel::rpc
