// floor: the least a plaintext health check can do, as a yardstick for the
// probe's cost. It connects to HOST:PORT (an IPv4 literal), writes the
// HTTP/2 client preface, an empty SETTINGS frame, the request HEADERS and
// one DATA frame holding an empty HealthCheckRequest, then reads frames
// until the response trailers (a HEADERS frame with END_STREAM on stream
// 1). No TLS, no flow control, no checks beyond what the exchange needs.
//
//   floor 127.0.0.1 PORT      exit 0 once the trailers arrived, 1 otherwise
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned char out[1024];
static size_t outLen;

static void put(const void* p, size_t n) {
  memcpy(out + outLen, p, n);
  outLen += n;
}

static void frameHeader(size_t len, int type, int flags, int stream) {
  unsigned char h[9] = {(unsigned char)(len >> 16), (unsigned char)(len >> 8),
                        (unsigned char)len,        (unsigned char)type,
                        (unsigned char)flags,      0,
                        0,                         0,
                        (unsigned char)stream};
  put(h, sizeof h);
}

// literal appends an HPACK "literal header field without indexing, new
// name" (RFC 7541 6.2.2) for a name and value shorter than 127 bytes.
static void literal(unsigned char* block, size_t* n, const char* name,
                    const char* value) {
  size_t nl = strlen(name), vl = strlen(value);
  block[(*n)++] = 0;
  block[(*n)++] = (unsigned char)nl;
  memcpy(block + *n, name, nl);
  *n += nl;
  block[(*n)++] = (unsigned char)vl;
  memcpy(block + *n, value, vl);
  *n += vl;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor HOST PORT\n");
    return 2;
  }
  struct sockaddr_in sa = {.sin_family = AF_INET,
                           .sin_port = htons((unsigned short)atoi(argv[2]))};
  if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) return 2;
  char authority[64];
  snprintf(authority, sizeof authority, "%s:%s", argv[1], argv[2]);

  unsigned char block[512];
  size_t n = 0;
  literal(block, &n, ":method", "POST");
  literal(block, &n, ":scheme", "http");
  literal(block, &n, ":path", "/grpc.health.v1.Health/Check");
  literal(block, &n, ":authority", authority);
  literal(block, &n, "content-type", "application/grpc");
  literal(block, &n, "user-agent", "floor");
  literal(block, &n, "te", "trailers");
  literal(block, &n, "grpc-timeout", "1S");

  put("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  frameHeader(0, 0x4, 0, 0);          // SETTINGS
  frameHeader(n, 0x1, 0x4, 1);        // HEADERS, END_HEADERS
  put(block, n);
  frameHeader(5, 0x0, 0x1, 1);        // DATA, END_STREAM
  put("\0\0\0\0\0", 5);               // uncompressed, length 0

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) return 1;
  if (write(fd, out, outLen) != (ssize_t)outLen) return 1;

  // Read frames until the trailers on stream 1.
  static unsigned char in[1 << 16];
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, in + have, sizeof in - have);
    if (r <= 0) return 1;
    have += (size_t)r;
    size_t at = 0;
    while (have - at >= 9) {
      size_t len = (size_t)in[at] << 16 | (size_t)in[at + 1] << 8 | in[at + 2];
      int type = in[at + 3], flags = in[at + 4];
      int stream = in[at + 8] | (in[at + 7] << 8) | (in[at + 6] << 16) |
                   ((in[at + 5] & 0x7f) << 24);
      if (have - at < 9 + len) break;
      if (type == 0x1 && stream == 1 && (flags & 0x1)) return 0;
      if (type == 0x7 || (type == 0x3 && stream == 1)) return 1;
      at += 9 + len;
    }
    if (at == 0 && have == sizeof in) return 1;
    memmove(in, in + at, have - at);
    have -= at;
  }
}
