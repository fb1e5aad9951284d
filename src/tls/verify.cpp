// Chain validation by OpenSSL, the name match by the program's own rules.
#include "tls/verify.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>

#include "tls/name_match.h"

namespace vantrel::tls {
namespace {

// NameCheck is what the verify callback needs to check the leaf's name.
struct NameCheck {
  std::string_view name;
  bool done = false;
  bool matched = false;
};

int nameCheckIndex() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                            nullptr);
  });
  return index;
}

// checkName runs at every step of OpenSSL's chain check. Once the leaf
// (depth 0) has passed the chain checks, its name is matched; a mismatch
// fails the verification as X509_V_ERR_HOSTNAME_MISMATCH.
int checkName(int ok, X509_STORE_CTX* ctx) {
  auto* check =
      static_cast<NameCheck*>(X509_STORE_CTX_get_ex_data(ctx, nameCheckIndex()));
  if (!ok || !check) return ok;
  if (X509_STORE_CTX_get_error_depth(ctx) != 0 || check->done) return ok;
  check->done = true;
  check->matched =
      matchServerName(X509_STORE_CTX_get_current_cert(ctx), check->name);
  if (!check->matched) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

}  // namespace

base::Result<void> verifyServerCertificate(X509_STORE* roots, X509* leaf,
                                           STACK_OF(X509) * intermediates,
                                           std::string_view name,
                                           const VerifyOptions& options) {
  initOpenSSL();
  ERR_clear_error();
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) != 1) {
    return std::unexpected(base::Error("x509: " + drainErrors("out of memory")));
  }
  // What libssl sets up for a client: purpose and trust "ssl_server".
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_auth_level(param, options.authLevel);
  if (options.atTime) X509_VERIFY_PARAM_set_time(param, *options.atTime);
  NameCheck check{name};
  X509_STORE_CTX_set_ex_data(ctx.get(), nameCheckIndex(), &check);
  X509_STORE_CTX_set_verify_cb(ctx.get(), checkName);

  int rc = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  // The callback sees depth 0 after the leaf passed; should a chain shape
  // ever skip that call, the name is still checked here.
  if (rc == 1 && !check.done) {
    check.done = true;
    check.matched = matchServerName(leaf, name);
  }
  if (rc == 1 && check.matched) return {};
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || (rc == 1 && !check.matched)) {
    return std::unexpected(base::Error(
        "x509: certificate is not valid for " + std::string(name)));
  }
  return std::unexpected(base::Error(
      std::string("x509: ") +
      (err != X509_V_OK ? X509_verify_cert_error_string(err)
                        : "certificate verification failed")));
}

}  // namespace vantrel::tls
