// PEM files as the TLS options read them: the CA file into a certificate
// set (CertPool::appendCertsFromPEM, as -tls-ca-cert), and a certificate
// file with a key file into a key pair (keyPairFromPEM, as
// -tls-client-cert and -tls-client-key).
//
// The input is the certificate text, then optionally a NUL byte and the key
// text; without a NUL the one text serves as both, as when one file holds
// the certificate and its key. The certificate text is also the CA file.
//
// Oracles:
//  - a CA file that yields a certificate leaves the set non-empty, and one
//    that yields none leaves it empty;
//  - the set verifies the fixture chain exactly when a store holding every
//    certificate of the text, parsed at once, does;
//  - a key pair made holds a certificate, and its key is that
//    certificate's; a failure says why in a "tls: " or "x509: " line;
//  - base64 bodies decode to the same bytes, or fail alike, when read in
//    parts of input-chosen sizes as when decoded whole.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "tls/cert_pool.h"
#include "tls/key_pair.h"
#include "tls/pem.h"
#include "tls_fixtures.h"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void checkCAFile(std::string_view text) {
  tls::CertPool pool;
  bool yielded = pool.appendCertsFromPEM(text);
  if (yielded == pool.empty()) {
    fail(yielded ? "yielded a certificate but the set is empty"
                 : "yielded nothing but the set is not empty");
  }
  tls::X509StorePtr eager(X509_STORE_new());
  fuzz::addEagerly(eager.get(), text);
  fuzz::verifyAlike(pool.store(), eager.get());
}

void checkKeyPair(std::string_view certText, std::string_view keyText) {
  auto pair = tls::keyPairFromPEM(certText, keyText);
  if (!pair) {
    const std::string& why = pair.error().message();
    if (!why.starts_with("tls: ") && !why.starts_with("x509: ")) {
      fail("key pair failure without its reason", why);
    }
    return;
  }
  const tls::KeyPair& kp = **pair;
  if (kp.chain().empty() || !kp.leaf() || !kp.key()) {
    fail("key pair without a certificate or key");
  }
  if (X509_check_private_key(kp.leaf(), kp.key()) != 1) {
    fail("key pair whose key is not its certificate's");
  }
}

// checkBase64 decodes body whole and in parts whose sizes come from sizes
// (1 to 64 bytes each, cycling).
void checkBase64(std::string_view body, std::string_view sizes) {
  std::string whole;
  bool wholeOk = tls::decodeBase64(body, whole);
  tls::Base64Reader reader(body);
  std::string parts;
  bool partsOk = true;
  for (size_t turn = 0; partsOk && !reader.done(); ++turn) {
    size_t step = 1;
    if (!sizes.empty()) {
      step += static_cast<unsigned char>(sizes[turn % sizes.size()]) % 64;
    }
    size_t want = parts.size() + step;
    partsOk = reader.readTo(want, parts);
    if (partsOk && !reader.done() && parts.size() < want) {
      fail("a read stopped short of what was asked with text left");
    }
    if (turn > body.size() + 1) fail("reading in parts does not progress");
  }
  if (wholeOk != partsOk) {
    fail(wholeOk ? "valid base64 fails when read in parts"
                 : "invalid base64 passes when read in parts",
         body);
  }
  if (wholeOk && whole != parts) fail("base64 read in parts differs", body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Fixtures::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view certText = in;
  std::string_view keyText = in;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    certText = in.substr(0, nul);
    keyText = in.substr(nul + 1);
  }
  checkCAFile(certText);
  checkKeyPair(certText, keyText);
  // The key text's bytes choose the part sizes for the certificate text's
  // bodies.
  std::string_view scan = certText;
  for (int i = 0; i < 8; ++i) {
    std::optional<tls::PEMSpan> span = tls::nextPEMSpan(scan);
    if (!span) break;
    checkBase64(span->body, keyText.substr(0, 16));
    scan = span->resume;
  }
  // OpenSSL keeps its errors' texts in buffers it reuses from one error to
  // the next: freed here with the thread's error state, each input frees
  // what it allocates, and the fuzzer's leak check stays quiet.
  ERR_clear_error();
  OPENSSL_thread_stop();
  return 0;
}
