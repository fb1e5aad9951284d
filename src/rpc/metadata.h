// Custom request metadata: the header lines a caller adds to a call, read
// and checked as gRPC's PROTOCOL-HTTP2 defines metadata.
#ifndef VANTREL_RPC_METADATA_H_
#define VANTREL_RPC_METADATA_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::rpc {

// MetadataEntry is one header to send: its name and its value as sent.
using MetadataEntry = std::pair<std::string, std::string>;

// parseMetadataHeader reads "name: value", the form of an HTTP header
// line. Spaces and tabs around the name and the value do not count, and the
// name is lower-cased (HTTP/2 sends names in lower case). The name must
// then consist of 0-9 a-z - _ . and must not be reserved: a pseudo-header
// (":..."), a "grpc-" name, or one of the headers the call itself sends or
// that HTTP/2 forbids (content-type, te, user-agent, host, connection,
// keep-alive, proxy-connection, transfer-encoding, upgrade,
// content-length). The value must be printable ASCII (0x20 to 0x7e); for a
// name ending in "-bin" it must instead be base64 (RFC 4648 section 4,
// padded or not), and what is sent is the same bytes encoded again in the
// canonical unpadded form. The failure text says what is wrong, without
// repeating the value.
base::Result<MetadataEntry> parseMetadataHeader(std::string_view text);

// hideMetadataHeader is how a refused "name: value" text is shown in a
// message, since header values often carry credentials: the name and the
// value's length ("authorization: (value not shown, 19 bytes)"), or only
// the length of the whole text ("(value not shown, 20 bytes)") when no
// name can be told apart. The length counts the value without the spaces
// and tabs around it. A name is shown only when it is followed by ": " (or
// a colon and a tab) and holds only 0-9 a-z A-Z - _ . (after a ":" for a
// pseudo-header): the text before any other colon, or a name of other
// characters, may itself be part of the secret ("key-id:s3cr3t",
// "authorization=user:pass").
std::string hideMetadataHeader(std::string_view text);

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_METADATA_H_
