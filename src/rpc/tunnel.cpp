// The HTTP/1.1 CONNECT tunnel through a proxy (RFC 9110 section 9.3.6).
#include "rpc/tunnel.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/trace.h"
#include "base/wait.h"
#include "rpc/version.h"

namespace vantrel::rpc {
namespace {

// Opens a tunnel through a proxy over an already connected stream. establishTunnel checks the
// address, sends the text built by connectRequest, then gathers the reply in one growing buffer.
// After each read it gives the whole buffer to parseConnectReply, which keeps no state between
// calls and answers with a failure, "not yet", or the header's length. That length separates the
// proxy's reply from the first tunnelled bytes.
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), base::isDigitASCII);
}

// The cast matters where char is signed: a byte from 0x80 up would turn negative and pass for a
// control character.
bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// A string_view need not end in NUL, so detail is printed by length; an empty one drops the ": "
// as well.
base::Error tunnelError(const char* what, std::string_view detail) {
  return base::errorf("proxy CONNECT: %s%s%.*s", what,
                      detail.empty() ? "" : ": ",
                      static_cast<int>(detail.size()), detail.data());
}

}  // namespace

std::string connectRequest(std::string_view address) {
  std::string req;
  req.reserve(64 + 2 * address.size());
  req.append("CONNECT ").append(address).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(address).append("\r\n");
  req.append("User-Agent: ").append(kLibraryToken).append("\r\n");
  req.append("\r\n");
  return req;
}

base::Result<std::optional<size_t>> parseConnectReply(
    std::string_view received) {
  // Lines end in LF, optionally preceded by CR; the header ends with the
  // first empty line.
  size_t pos = 0;
  std::string_view statusLine;
  bool first = true;
  for (;;) {
    size_t lf = received.find('\n', pos);
    // An LF at index 65535 is the last one accepted, so a complete header is at most 65536 bytes.
    // Below that size a missing LF just means more input is needed.
    if (lf == std::string_view::npos || lf >= kMaxProxyReplyHeader) {
      if (received.size() >= kMaxProxyReplyHeader)
        return std::unexpected(tunnelError("reply header too large", ""));
      return std::nullopt;
    }
    std::string_view line = received.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lf + 1;
    // Taken before the empty-line test, so a reply that opens with a blank line fails as malformed
    // instead of ending the header.
    if (first) {
      statusLine = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    // A header line is "name: value"; a line starting with a blank
    // continues the previous one (obsolete folding).
    if (line.front() != ' ' && line.front() != '\t' &&
        (line.find(':') == std::string_view::npos || line.front() == ':'))
      return std::unexpected(tunnelError("malformed reply header line", line));
  }

  // status-line = HTTP-version SP status-code [SP reason-phrase]
  size_t sp = statusLine.find(' ');
  std::string_view version = statusLine.substr(0, sp);
  bool versionOk = false;
  if (version.starts_with("HTTP/")) {
    std::string_view digits = version.substr(5);
    size_t dot = digits.find('.');
    // isDigits is true for empty text, so both sides of the dot are checked to be non-empty: "1.1"
    // passes, "1." and ".1" do not.
    versionOk = dot != std::string_view::npos && dot > 0 &&
                dot + 1 < digits.size() && isDigits(digits.substr(0, dot)) &&
                isDigits(digits.substr(dot + 1));
  }
  if (!versionOk || sp == std::string_view::npos)
    return std::unexpected(tunnelError("malformed reply", statusLine));
  std::string_view status = statusLine.substr(sp + 1);
  // The reason phrase is optional: "200 OK" and "200" both give "200". A second space after the
  // version gives an empty code, which is refused.
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !isDigits(code))
    return std::unexpected(tunnelError("malformed reply status", statusLine));
  // Other 2xx codes are refused too. 407 gets its own fault so that callers can tell it apart.
  if (code != "200")
    return std::unexpected(tunnelError("proxy refused the tunnel", status)
                               .withFault(code == "407"
                                              ? base::Fault::ProxyAuthRequired
                                              : base::Fault::ProxyRefused));
  // For "HTTP/1.1 200 OK\r\n\r\n" the LFs are at 16 and 18, so pos ends at 19, the first byte
  // after the header.
  return pos;
}

base::Result<void> establishTunnel(base::FdStream& stream,
                                   std::string_view address,
                                   const base::Context& ctx,
                                   base::TimePoint deadline) {
  // The address goes into the request line and a header: never let it
  // carry line breaks or blanks into the request.
  if (address.empty() || hasControlOrSpace(address))
    return std::unexpected(tunnelError("invalid address", address));
  std::string request = connectRequest(address);
  auto sent =
      base::writeAll(stream,
                     std::span(reinterpret_cast<const uint8_t*>(request.data()),
                               request.size()),
                     ctx, deadline);
  if (!sent) {
    // Only a broken stream is reworded as a CONNECT failure; other errors pass unchanged and keep
    // their cause.
    if (sent.error().cause() != base::Cause::StreamBroken)
      return std::unexpected(sent.error());
    return std::unexpected(tunnelError("write", sent.error().message()));
  }

  std::string reply;
  uint8_t buf[4096];
  for (;;) {
    auto r = stream.read(buf, sizeof buf);
    switch (r.kind) {
      case base::IoResult::Kind::Done: {
        reply.append(reinterpret_cast<const char*>(buf), r.n);
        auto parsed = parseConnectReply(reply);
        if (!parsed) return std::unexpected(parsed.error());
        // An empty optional means the header is incomplete: the break below leaves only the
        // switch, and the loop reads again.
        if (*parsed) {
          if (base::tracing()) {
            std::string_view status(reply);
            status = status.substr(0, status.find('\n'));
            if (status.ends_with('\r')) status.remove_suffix(1);
            base::tracef("proxy CONNECT %s: %s", base::quote(address).c_str(),
                         base::peerText(status).c_str());
          }
          // A read may run past the header: with 25 bytes received and a header of 19, the last 6
          // belong to the tunnelled protocol and would be lost with reply.
          if (**parsed < reply.size()) stream.unread(reply.substr(**parsed));
          return {};
        }
        break;
      }
      case base::IoResult::Kind::WouldBlock:
        if (auto w = base::waitFd(stream.fd(), r.waitEvents, ctx, deadline); !w)
          return std::unexpected(w.error());
        break;
      case base::IoResult::Kind::Eof:
        return std::unexpected(
            tunnelError("proxy closed the connection before its reply", ""));
      case base::IoResult::Kind::Failed:
        return std::unexpected(tunnelError("read", r.error));
    }
  }
}

}  // namespace vantrel::rpc
