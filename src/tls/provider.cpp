// The built-in provider: the default provider's implementations, offered
// only for the algorithms below.
#include "tls/provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <span>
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
    // signatures with SHA-3 (RSA ones verify), and Ed448's SHAKE-256. Not
    // RIPEMD-160 (its signatures are refused as too weak) nor SHA-512/224
    // and /256 (OpenSSL 3.0 knows no signature algorithm with them, so no
    // certificate signed so has an issuer).
    {OSSL_OP_DIGEST, "SHA1"},
    {OSSL_OP_DIGEST, "SHA2-224"},
    {OSSL_OP_DIGEST, "SHA2-256"},
    {OSSL_OP_DIGEST, "SHA2-384"},
    {OSSL_OP_DIGEST, "SHA2-512"},
    {OSSL_OP_DIGEST, "SHA3-224"},
    {OSSL_OP_DIGEST, "SHA3-256"},
    {OSSL_OP_DIGEST, "SHA3-384"},
    {OSSL_OP_DIGEST, "SHA3-512"},
    {OSSL_OP_DIGEST, "SHAKE-256"},
    {OSSL_OP_DIGEST, "MD5"},
    {OSSL_OP_DIGEST, "MD5-SHA1"},
    // Ciphers of the offered cipher suites, TLS 1.0 to 1.3, and AES-256-CTR
    // and AES-256-ECB for the random generator (CTR-DRBG). Not libssl's
    // combined AES-CBC-HMAC ciphers: without them it runs the CBC suites
    // on AES-CBC and HMAC, the same bytes on the wire.
    {OSSL_OP_CIPHER, "AES-128-CBC"},
    {OSSL_OP_CIPHER, "AES-256-CBC"},
    {OSSL_OP_CIPHER, "AES-128-GCM"},
    {OSSL_OP_CIPHER, "AES-256-GCM"},
    {OSSL_OP_CIPHER, "ChaCha20-Poly1305"},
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
    // Key decoders: as SubjectPublicKeyInfo, the certificate keys that can
    // sign (a signer's key the probe refuses must still parse, to be
    // refused by its type and not as undecodable); the client key formats,
    // PKCS #8, PKCS #1 (RSA) and SEC 1 (EC). Every key decode matches each
    // decoder against each key manager, so none more: a certificate with
    // an X25519, X448 or DH key (which signs nothing) has no key to
    // OpenSSL, and is refused as unsupported all the same. No generic
    // SubjectPublicKeyInfo decoder: OpenSSL names the key type of a
    // certificate's key from its OID, for which the typed decoders serve.
    // The program reads PEM itself (tls/pem.h); OpenSSL's PEM readers fall
    // back to their own DER readers without a PEM decoder.
    {OSSL_OP_DECODER, "RSA", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "RSA-PSS", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "EC", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "ED25519", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "ED448", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "DSA", "structure=SubjectPublicKeyInfo"},
    {OSSL_OP_DECODER, "RSA", "structure=PrivateKeyInfo"},
    {OSSL_OP_DECODER, "EC", "structure=PrivateKeyInfo"},
    {OSSL_OP_DECODER, "RSA", "structure=type-specific"},
    {OSSL_OP_DECODER, "EC", "structure=type-specific"},
    // Key encoders, which the probe never fetches: the signing keys as
    // SubjectPublicKeyInfo and the client keys as PKCS #8, for what
    // re-encodes a key (OpenSSL's X509_PUBKEY_set, i2d_PrivateKey).
    {OSSL_OP_ENCODER, "RSA", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "RSA-PSS", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "EC", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "ED25519", "output=der,structure=SubjectPublicKeyInfo"},
    {OSSL_OP_ENCODER, "ED448", "output=der,structure=SubjectPublicKeyInfo"},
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

// isFirstName says whether name is the first of names (a colon-separated
// list), without measuring the list: most entries differ at the first
// character.
bool isFirstName(const char* names, std::string_view name) {
  return names[0] == name[0] &&
         std::memcmp(names, name.data(), name.size()) == 0 &&
         (names[name.size()] == ':' || names[name.size()] == '\0');
}

// match is the index in entries of the one that algorithm is, or -1.
int match(std::span<const Wanted> entries, const OSSL_ALGORITHM& algorithm) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!isFirstName(algorithm.algorithm_names, entries[i].name)) continue;
    std::string_view properties =
        algorithm.property_definition ? algorithm.property_definition : "";
    if (hasItems(properties, entries[i].property)) return static_cast<int>(i);
  }
  return -1;
}

constexpr int kOperations = OSSL_OP__HIGHEST + 1;

// kTableSize has room for the longest table and its terminating entry.
constexpr size_t kTableSize = [] {
  size_t most = 0;
  for (const Wanted& w : kWanted) {
    size_t n = 0;
    for (const Wanted& v : kWanted) n += v.operation == w.operation;
    most = n > most ? n : most;
  }
  return most + 1;
}();

struct Table {
  std::array<OSSL_ALGORITHM, kTableSize> entries{};
  size_t size = 0;
};

std::array<Table, kOperations> tables;
OSSL_FUNC_provider_query_operation_fn* defaultQuery = nullptr;

// buildTables keeps the wanted entries of the default provider's tables,
// which are static in libcrypto, alike for every instance of the provider.
// kWanted lists each operation's entries together, so each table is
// matched against its own run of kWanted. It returns false when an entry
// of kWanted matched nothing, as when an OpenSSL release renames an
// algorithm: the provider then refuses to start, and OpenSSL's default
// provider serves instead.
bool buildTables(void* provctx) {
  bool complete = true;
  std::span<const Wanted> rest = kWanted;
  while (!rest.empty()) {
    int op = rest.front().operation;
    size_t n = 1;
    while (n < rest.size() && rest[n].operation == op) ++n;
    std::span<const Wanted> entries = rest.first(n);
    rest = rest.subspan(n);
    std::array<bool, std::size(kWanted)> found{};
    int noCache = 0;
    const OSSL_ALGORITHM* all = defaultQuery(provctx, op, &noCache);
    Table& table = tables[op];
    for (; all && all->algorithm_names; ++all) {
      int i = match(entries, *all);
      if (i < 0 || found[i] || table.size + 1 >= kTableSize) continue;
      found[i] = true;
      table.entries[table.size++] = *all;
    }
    for (size_t i = 0; i < n; ++i) complete = complete && found[i];
  }
  return complete;
}

// The EC key manager's dispatch table, with a public key check of the
// strength TLS asks for in place of its own on the curves TLS uses.
std::array<OSSL_DISPATCH, 48> ecKeyManager{};
OSSL_FUNC_keymgmt_validate_fn* ecValidate = nullptr;
OSSL_FUNC_keymgmt_get_params_fn* ecGetParams = nullptr;

// primeOrderCurve says whether an EC key is on P-256, P-384 or P-521, whose
// group is the whole curve (cofactor 1).
bool primeOrderCurve(const void* keydata) {
  char group[32] = {};
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                             OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group),
                         OSSL_PARAM_construct_end()};
  if (ecGetParams(const_cast<void*>(keydata), params) != 1) return false;
  std::string_view name = group;
  return name == "prime256v1" || name == "secp384r1" || name == "secp521r1";
}

// ecValidateTLS answers libssl's full check of the server's ECDHE public
// key (EVP_PKEY_derive_set_peer) with the quick one: not the point at
// infinity, coordinates in range, on the curve. That is what RFC 8446
// section 4.2.8.2 and RFC 8422 section 5.11 ask for; the full check adds
// only that the point's order is the group order, which on a curve of
// cofactor 1 every other point has. (It costs a scalar multiplication,
// about a third of the key exchange.) Other curves and checks keep theirs.
int ecValidateTLS(const void* keydata, int selection, int checktype) {
  if (checktype == OSSL_KEYMGMT_VALIDATE_FULL_CHECK &&
      (selection & OSSL_KEYMGMT_SELECT_ALL) == OSSL_KEYMGMT_SELECT_PUBLIC_KEY &&
      primeOrderCurve(keydata)) {
    checktype = OSSL_KEYMGMT_VALIDATE_QUICK_CHECK;
  }
  return ecValidate(keydata, selection, checktype);
}

// wrapECKeyManager points the EC key manager's entry of the key manager
// table at ecKeyManager. Without a validate or get_params function to
// wrap, the entry stays as it is.
void wrapECKeyManager(Table& keyManagers) {
  for (size_t i = 0; i < keyManagers.size; ++i) {
    OSSL_ALGORITHM& entry = keyManagers.entries[i];
    std::string_view names = entry.algorithm_names;
    if (names.substr(0, names.find(':')) != "EC") continue;
    size_t n = 0;
    for (const OSSL_DISPATCH* d = entry.implementation; d->function_id != 0;
         ++d) {
      if (n + 1 >= ecKeyManager.size()) return;
      ecKeyManager[n] = *d;
      if (d->function_id == OSSL_FUNC_KEYMGMT_VALIDATE) {
        ecValidate =
            reinterpret_cast<OSSL_FUNC_keymgmt_validate_fn*>(d->function);
        ecKeyManager[n].function =
            reinterpret_cast<void (*)(void)>(&ecValidateTLS);
      } else if (d->function_id == OSSL_FUNC_KEYMGMT_GET_PARAMS) {
        ecGetParams =
            reinterpret_cast<OSSL_FUNC_keymgmt_get_params_fn*>(d->function);
      }
      ++n;
    }
    if (ecValidate && ecGetParams) entry.implementation = ecKeyManager.data();
    return;
  }
}

// kGroups are the TLS groups the probe offers (RFC 8446 section 4.2.7
// names). The default provider describes some 50 groups; libssl fetches the
// key manager of each at SSL_CTX_new, for a list of which it offers only
// these.
constexpr std::string_view kGroups[] = {
    "x25519",    "secp256r1", "x448",      "secp521r1", "secp384r1",
    "ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192"};

OSSL_FUNC_provider_get_capabilities_fn* defaultCapabilities = nullptr;

struct CapabilityFilter {
  OSSL_CALLBACK* callback;
  void* arg;
};

int passOfferedGroup(const OSSL_PARAM params[], void* arg) {
  auto* filter = static_cast<CapabilityFilter*>(arg);
  const OSSL_PARAM* name =
      OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_NAME);
  const char* text = nullptr;
  if (!name || OSSL_PARAM_get_utf8_string_ptr(name, &text) != 1 || !text)
    return filter->callback(params, filter->arg);
  for (std::string_view group : kGroups) {
    if (group == text) return filter->callback(params, filter->arg);
  }
  return 1;  // passed over, and the listing goes on
}

int getCapabilities(void* provctx, const char* capability,
                    OSSL_CALLBACK* callback, void* arg) {
  if (std::string_view(capability) != "TLS-GROUP")
    return defaultCapabilities(provctx, capability, callback, arg);
  CapabilityFilter filter{callback, arg};
  return defaultCapabilities(provctx, capability, passOfferedGroup, &filter);
}

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  *noCache = 0;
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
  static bool complete = false;
  std::call_once(once, [inner, provctx] {
    size_t n = 0;
    for (const OSSL_DISPATCH* d = inner; d->function_id != 0; ++d) {
      if (n + 1 >= dispatch.size()) return;
      dispatch[n] = *d;
      if (d->function_id == OSSL_FUNC_PROVIDER_QUERY_OPERATION) {
        defaultQuery = reinterpret_cast<OSSL_FUNC_provider_query_operation_fn*>(
            d->function);
        dispatch[n].function =
            reinterpret_cast<void (*)(void)>(&queryOperation);
      } else if (d->function_id == OSSL_FUNC_PROVIDER_GET_CAPABILITIES) {
        defaultCapabilities =
            reinterpret_cast<OSSL_FUNC_provider_get_capabilities_fn*>(
                d->function);
        dispatch[n].function =
            reinterpret_cast<void (*)(void)>(&getCapabilities);
      }
      ++n;
    }
    complete = defaultQuery && buildTables(*provctx);
    if (complete) wrapECKeyManager(tables[OSSL_OP_KEYMGMT]);
  });
  if (!complete) {
    for (const OSSL_DISPATCH* d = inner; d->function_id != 0; ++d) {
      if (d->function_id == OSSL_FUNC_PROVIDER_TEARDOWN)
        reinterpret_cast<OSSL_FUNC_provider_teardown_fn*>(d->function)(
            *provctx);
    }
    return 0;
  }
  *out = dispatch.data();
  return 1;
}

}  // namespace

bool loadProvider(OSSL_LIB_CTX* libctx) {
  if (OSSL_PROVIDER_add_builtin(libctx, kProviderName, providerInit) != 1)
    return false;
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(libctx, kProviderName);
  if (!provider) return false;
  // The provider stays loaded for the life of the process. The first
  // handles are kept where a leak checker finds them at exit (OpenSSL's
  // clean-up frees its library contexts, not handles it gave out); the
  // array has no destructor, so it outlives every other static.
  static std::mutex mutex;
  static std::array<OSSL_PROVIDER*, 8> kept{};
  static size_t count = 0;
  std::lock_guard lock(mutex);
  if (count < kept.size()) kept[count++] = provider;
  return true;
}

std::span<const OSSL_ALGORITHM> offeredAlgorithms(int operation) {
  if (operation < 0 || operation >= kOperations) return {};
  const Table& table = tables[operation];
  return {table.entries.data(), table.size};
}

}  // namespace vantrel::tls
