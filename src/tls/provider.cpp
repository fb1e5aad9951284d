// The built-in provider: the default provider's implementations, offered
// only for the algorithms below.
#include "tls/provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/provider.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>

extern "C" {
// The default provider's entry point (providers/defltprov.c). It is
// internal to libcrypto: no public header declares it, and only the static
// libcrypto.a, which the program always links, resolves it. Were it renamed
// or dropped by a later OpenSSL, the link would fail.
OSSL_provider_init_fn ossl_default_provider_init;
}

namespace vantrel::tls {
namespace {

// Wanted is one entry of the default provider's tables that the provider
// keeps: the operation, the algorithm's first name, and for the key
// coders the property items (input=, output=, structure=) that tell apart
// the several entries of one algorithm.
struct Wanted {
  int operation;
  std::string_view name;
  std::string_view property = {};
};

// What a probe uses, and why (docs/internals/PROVIDER.md has the rules for
// adding an entry). Each name is the first of its entry in the default
// provider's table.
constexpr Wanted kWanted[] = {
    // Digests: the handshake transcripts and signatures (SHA-1 and SHA-2),
    // the TLS 1.0/1.1 PRF and signatures (MD5, MD5-SHA1), certificate
    // signatures with SHA-3 or RIPEMD-160, and Ed448's SHAKE-256.
    {OSSL_OP_DIGEST, "SHA1"},
    {OSSL_OP_DIGEST, "SHA2-224"},
    {OSSL_OP_DIGEST, "SHA2-256"},
    {OSSL_OP_DIGEST, "SHA2-384"},
    {OSSL_OP_DIGEST, "SHA2-512"},
    {OSSL_OP_DIGEST, "SHA2-512/224"},
    {OSSL_OP_DIGEST, "SHA2-512/256"},
    {OSSL_OP_DIGEST, "SHA3-224"},
    {OSSL_OP_DIGEST, "SHA3-256"},
    {OSSL_OP_DIGEST, "SHA3-384"},
    {OSSL_OP_DIGEST, "SHA3-512"},
    {OSSL_OP_DIGEST, "SHAKE-256"},
    {OSSL_OP_DIGEST, "MD5"},
    {OSSL_OP_DIGEST, "MD5-SHA1"},
    {OSSL_OP_DIGEST, "RIPEMD-160"},
    // Ciphers of the offered cipher suites, TLS 1.0 to 1.3; libssl's
    // combined AES-CBC and HMAC ciphers for the CBC suites without
    // encrypt-then-MAC; AES-256-CTR and AES-256-ECB for the random
    // generator (CTR-DRBG).
    {OSSL_OP_CIPHER, "AES-128-CBC"},
    {OSSL_OP_CIPHER, "AES-256-CBC"},
    {OSSL_OP_CIPHER, "AES-128-GCM"},
    {OSSL_OP_CIPHER, "AES-256-GCM"},
    {OSSL_OP_CIPHER, "ChaCha20-Poly1305"},
    {OSSL_OP_CIPHER, "AES-128-CBC-HMAC-SHA1"},
    {OSSL_OP_CIPHER, "AES-256-CBC-HMAC-SHA1"},
    {OSSL_OP_CIPHER, "AES-128-CBC-HMAC-SHA256"},
    {OSSL_OP_CIPHER, "AES-256-CBC-HMAC-SHA256"},
    {OSSL_OP_CIPHER, "AES-256-CTR"},
    {OSSL_OP_CIPHER, "AES-256-ECB"},
    // HMAC: the record MAC of the CBC suites, HKDF, the PRF, Finished.
    {OSSL_OP_MAC, "HMAC"},
    {OSSL_OP_KDF, "HKDF"},
    {OSSL_OP_KDF, "TLS13-KDF"},
    {OSSL_OP_KDF, "TLS1-PRF"},
    {OSSL_OP_RAND, "CTR-DRBG"},
    {OSSL_OP_RAND, "SEED-SRC"},
    // Key types: the groups offered (ECDHE, X25519, X448, FFDHE), the
    // signature algorithms offered (DSA among them: libssl offers its
    // schemes only when it finds the algorithm), the certificate keys;
    // HMAC keys for libssl's record MAC.
    {OSSL_OP_KEYMGMT, "RSA"},
    {OSSL_OP_KEYMGMT, "RSA-PSS"},
    {OSSL_OP_KEYMGMT, "EC"},
    {OSSL_OP_KEYMGMT, "ED25519"},
    {OSSL_OP_KEYMGMT, "ED448"},
    {OSSL_OP_KEYMGMT, "X25519"},
    {OSSL_OP_KEYMGMT, "X448"},
    {OSSL_OP_KEYMGMT, "DH"},
    {OSSL_OP_KEYMGMT, "DSA"},
    {OSSL_OP_KEYMGMT, "HMAC"},
    {OSSL_OP_KEYEXCH, "ECDH"},
    {OSSL_OP_KEYEXCH, "X25519"},
    {OSSL_OP_KEYEXCH, "X448"},
    {OSSL_OP_KEYEXCH, "DH"},
    {OSSL_OP_SIGNATURE, "RSA"},
    {OSSL_OP_SIGNATURE, "ECDSA"},
    {OSSL_OP_SIGNATURE, "ED25519"},
    {OSSL_OP_SIGNATURE, "ED448"},
    {OSSL_OP_SIGNATURE, "DSA"},
    {OSSL_OP_SIGNATURE, "HMAC"},
    // The RSA key exchange of the TLS_RSA_* suites.
    {OSSL_OP_ASYM_CIPHER, "RSA"},
    // Key decoders: every certificate key as SubjectPublicKeyInfo (a key
    // the probe refuses must still parse, to be refused by its type); the
    // client key formats, PKCS #8, PKCS #1 (RSA) and SEC 1 (EC); and PEM,
    // which OpenSSL's own PEM readers take through the decoders.
    {OSSL_OP_DECODER, "RSA", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "RSA-PSS", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "EC", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "ED25519", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "ED448", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "X25519", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "X448", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "DH", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "DSA", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "RSA", "structure=PrivateKeyInfo"},
    {OSSL_OP_DECODER, "EC", "structure=PrivateKeyInfo"},
    {OSSL_OP_DECODER, "RSA", "structure=type-specific"},
    {OSSL_OP_DECODER, "EC", "structure=type-specific"},
    {OSSL_OP_DECODER, "DER", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "DER", "input=pem"},
    // Key encoders, which the probe never fetches: the certificate keys as
    // SubjectPublicKeyInfo and the client keys as PKCS #8, for what
    // re-encodes a key (OpenSSL's X509_PUBKEY_set, i2d_PrivateKey).
    {OSSL_OP_ENCODER, "RSA", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "RSA-PSS", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "EC", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "ED25519", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "ED448", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "X25519", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "X448", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "DH", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "DSA", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "RSA", "output=der,structure=PrivateKeyInfo"},
    {OSSL_OP_ENCODER, "EC", "output=der,structure=PrivateKeyInfo"},
};

// hasItem says whether the comma-separated property list has item.
bool hasItem(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// hasItems says whether the property list has every item of items.
bool hasItems(std::string_view list, std::string_view items) {
  while (!items.empty()) {
    size_t comma = items.find(',');
    if (!hasItem(list, items.substr(0, comma))) return false;
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return true;
}

bool wanted(int operation, const OSSL_ALGORITHM& algorithm) {
  std::string_view names = algorithm.algorithm_names;
  std::string_view first = names.substr(0, names.find(':'));
  std::string_view properties =
      algorithm.property_definition ? algorithm.property_definition : "";
  for (const Wanted& w : kWanted) {
    if (w.operation == operation && w.name == first &&
        hasItems(properties, w.property)) {
      return true;
    }
  }
  return false;
}

constexpr int kOperations = OSSL_OP__HIGHEST + 1;
// Room for the longest table, the decoders', and its terminating entry.
constexpr size_t kTableSize = 24;

struct Table {
  std::array<OSSL_ALGORITHM, kTableSize> entries{};
  size_t size = 0;
};

std::array<Table, kOperations> tables;
OSSL_FUNC_provider_query_operation_fn* defaultQuery = nullptr;

// buildTables keeps the wanted entries of the default provider's tables.
// They are static in libcrypto, alike for every instance of the provider.
void buildTables(void* provctx) {
  for (int op = 0; op < kOperations; ++op) {
    int noCache = 0;
    const OSSL_ALGORITHM* all = defaultQuery(provctx, op, &noCache);
    Table& table = tables[op];
    for (; all && all->algorithm_names; ++all) {
      if (wanted(op, *all) && table.size + 1 < kTableSize)
        table.entries[table.size++] = *all;
    }
  }
}

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  *noCache = 0;
  if (getenv("VQDEBUG")) fprintf(stderr, "query %d\n", operation);
  if (operation < 0 || operation >= kOperations) return nullptr;
  const Table& table = tables[operation];
  return table.size > 0 ? table.entries.data() : nullptr;
}

// The default provider's dispatch table with queryOperation in place of its
// own query; copied once, the default provider's table being static too.
std::array<OSSL_DISPATCH, 16> dispatch{};

int providerInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                 const OSSL_DISPATCH** out, void** provctx) {
  const OSSL_DISPATCH* inner = nullptr;
  if (ossl_default_provider_init(handle, in, &inner, provctx) != 1) return 0;
  static std::once_flag once;
  static bool complete = true;
  std::call_once(once, [inner, provctx] {
    size_t n = 0;
    for (const OSSL_DISPATCH* d = inner; d->function_id != 0; ++d) {
      if (n + 1 >= dispatch.size()) {
        complete = false;
        break;
      }
      dispatch[n] = *d;
      if (d->function_id == OSSL_FUNC_PROVIDER_QUERY_OPERATION) {
        defaultQuery = reinterpret_cast<OSSL_FUNC_provider_query_operation_fn*>(
            d->function);
        dispatch[n].function =
            reinterpret_cast<void (*)(void)>(&queryOperation);
      }
      ++n;
    }
    if (defaultQuery) buildTables(*provctx);
  });
  if (!complete || !defaultQuery) return 0;
  *out = dispatch.data();
  return 1;
}

}  // namespace

bool loadProvider(OSSL_LIB_CTX* libctx) {
  if (OSSL_PROVIDER_add_builtin(libctx, kProviderName, providerInit) != 1)
    return false;
  return OSSL_PROVIDER_load(libctx, kProviderName) != nullptr;
}

std::span<const OSSL_ALGORITHM> offeredAlgorithms(int operation) {
  if (operation < 0 || operation >= kOperations) return {};
  const Table& table = tables[operation];
  return {table.entries.data(), table.size};
}

}  // namespace vantrel::tls
