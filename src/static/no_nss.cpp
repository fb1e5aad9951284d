// Linked into the fully static executable only. OpenSSL's socket helpers
// (BIO_lookup, BIO_gethostbyname) refer to the C library's name service
// functions, which the program never calls: host names go through c-ares.
// A static glibc that ran them would load NSS modules at run time and can
// crash, so the link wraps those references (-Wl,--wrap) onto these
// definitions, which fail without looking anything up; the C library's
// NSS code is then not linked at all.
#include <netdb.h>
#include <sys/socket.h>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*,
                       struct addrinfo** res);
void __wrap_freeaddrinfo(struct addrinfo*);
int __wrap_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t,
                       char*, socklen_t, int);
struct hostent* __wrap_gethostbyname(const char*);

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*,
                       struct addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(struct addrinfo*) {}

int __wrap_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t,
                       char*, socklen_t, int) {
  return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

}  // extern "C"
