// health_server: a real gRPC server (Debian's libgrpc++) that answers the
// health checking protocol, for tests, benchmarks and the quick start.
//
//   health_server [--listen ADDR] [--tls CERT KEY] [--mtls-ca CA]
//                 [--status SERVICE=STATUS]... [--no-health]
//                 [--delay-ms N] [--record FILE]
//
// ADDR is HOST:PORT ("127.0.0.1:0" by default, "[::1]:0", ...) or
// "unix:PATH". STATUS is SERVING, NOT_SERVING, UNKNOWN, SERVICE_UNKNOWN or
// an integer. Once serving, the server writes "PORT <n>\n" on standard
// output (0 for a Unix socket). It ends on SIGTERM, SIGINT, or when its
// standard input reaches end of file, so a test that dies takes its server
// with it.
//
// By default the library's built-in health service answers. A status other
// than SERVING/NOT_SERVING, --delay-ms or --record switch to a Health
// service of this program's own, which answers "" SERVING unless told
// otherwise and NOT_FOUND "service name unknown" for services it was not
// told about, as the built-in one does.
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "health_peer.grpc.pb.h"
#include "peer_loop.h"
#include "placeholder.grpc.pb.h"

namespace {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile, caFile;
  std::map<std::string, int> statuses;
  bool noHealth = false;
  int delayMs = 0;
  std::string recordFile;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "health_server: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(2);
}

bool readWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool parseInt(std::string_view text, int* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// parseStatus reads a status name or number into its wire value.
bool parseStatus(std::string_view text, int* out) {
  static const std::pair<std::string_view, int> kNames[] = {
      {"UNKNOWN", 0},
      {"SERVING", 1},
      {"NOT_SERVING", 2},
      {"SERVICE_UNKNOWN", 3}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *out = value;
      return true;
    }
  }
  return parseInt(text, out);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + std::string(a));
      return argv[++i];
    };
    if (a == "--listen") {
      o.listen = next();
    } else if (a == "--tls") {
      o.certFile = next();
      o.keyFile = next();
    } else if (a == "--mtls-ca") {
      o.caFile = next();
    } else if (a == "--status") {
      std::string v = next();
      auto eq = v.rfind('=');
      int status = 0;
      if (eq == std::string::npos || !parseStatus(v.substr(eq + 1), &status))
        die("bad --status " + v + " (want SERVICE=STATUS)");
      o.statuses[v.substr(0, eq)] = status;
    } else if (a == "--no-health") {
      o.noHealth = true;
    } else if (a == "--delay-ms") {
      if (!parseInt(next(), &o.delayMs) || o.delayMs < 0)
        die("bad --delay-ms value");
    } else if (a == "--record") {
      o.recordFile = next();
    } else {
      die("unknown argument " + std::string(a));
    }
  }
  if (!o.caFile.empty() && o.certFile.empty()) die("--mtls-ca needs --tls");
  return o;
}

// jsonString writes s as a JSON string; bytes outside printable ASCII are
// written as \u00XX so binary metadata values survive.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class PlaceholderService final
    : public vantrel::testpeer::Placeholder::Service {};

// HealthService answers Check itself: after an optional delay, with the
// configured status, recording what the client sent.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  explicit HealthService(const Options& o)
      : statuses_(o.statuses), delayMs_(o.delayMs), recordFile_(o.recordFile) {
    statuses_.emplace("", 1);
  }

  grpc::Status Check(grpc::ServerContext* ctx,
                     const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    if (!recordFile_.empty()) record(ctx, req->service());
    // Sleep in short slices so a cancelled or expired call frees its thread.
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_);
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto it = statuses_.find(req->service());
    if (it == statuses_.end())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown");
    resp->set_status(it->second);
    return grpc::Status::OK;
  }

 private:
  // record appends one JSON line: the authority, the requested service, the
  // time left until the call's deadline (-1 without one) and the metadata
  // as the library hands it over (sorted by name, pseudo-headers removed).
  void record(grpc::ServerContext* ctx, const std::string& service) {
    long long leftMs = -1;
    auto deadline = ctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::system_clock::now())
                   .count();
    }
    auto authority = ctx->ExperimentalGetAuthority();
    // Appended piece by piece: g++ 12 -O2 gives a false -Wrestrict on
    // chains of literal + std::string.
    std::string line = "{\"authority\": ";
    line += jsonString({authority.data(), authority.size()});
    line += ", \"service\": ";
    line += jsonString(service);
    line += ", \"deadline_left_ms\": ";
    line += std::to_string(leftMs);
    line += ", \"metadata\": [";
    bool first = true;
    for (const auto& [key, value] : ctx->client_metadata()) {
      if (!first) line += ", ";
      first = false;
      line += '[';
      line += jsonString({key.data(), key.size()});
      line += ", ";
      line += jsonString({value.data(), value.size()});
      line += ']';
    }
    line += "]}\n";
    std::lock_guard<std::mutex> lock(mu_);
    // Written and closed before the answer leaves, so a client that has its
    // answer can read the record.
    FILE* f = std::fopen(recordFile_.c_str(), "a");
    if (f == nullptr) die("open " + recordFile_ + ": " + std::strerror(errno));
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }

  std::map<std::string, int> statuses_;
  int delayMs_;
  std::string recordFile_;
  std::mutex mu_;
};

bool needsOwnHealthService(const Options& o) {
  if (o.delayMs > 0 || !o.recordFile.empty()) return true;
  for (const auto& [service, status] : o.statuses)
    if (status != 1 && status != 2) return true;
  return false;
}

std::shared_ptr<grpc::ServerCredentials> credentials(const Options& o) {
  if (o.certFile.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl(
      o.caFile.empty()
          ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
          : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!readWholeFile(o.certFile, &pair.cert_chain))
    die("cannot read " + o.certFile);
  if (!readWholeFile(o.keyFile, &pair.private_key))
    die("cannot read " + o.keyFile);
  ssl.pem_key_cert_pairs.push_back(pair);
  if (!o.caFile.empty() && !readWholeFile(o.caFile, &ssl.pem_root_certs))
    die("cannot read " + o.caFile);
  return grpc::SslServerCredentials(ssl);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);

  // Block the stop signals before the library starts its threads, so they
  // all inherit the mask and only the signalfd below sees the signals.
  int sigFd = peer::stopSignalFd();
  if (sigFd < 0) die(std::string("signalfd: ") + std::strerror(errno));

  bool ownHealth = !o.noHealth && needsOwnHealthService(o);
  grpc::EnableDefaultHealthCheckService(!o.noHealth && !ownHealth);

  PlaceholderService placeholder;
  HealthService health(o);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(o.listen, credentials(o), &port);
  builder.RegisterService(&placeholder);
  if (ownHealth) builder.RegisterService(&health);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) die("cannot serve on " + o.listen);

  if (!o.noHealth && !ownHealth) {
    grpc::HealthCheckServiceInterface* h = server->GetHealthCheckService();
    for (const auto& [service, status] : o.statuses)
      h->SetServingStatus(service, status == 1);
  }

  peer::announceAndServe(o.listen, port, sigFd);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // The library's own threads may still be winding down; do not wait for
  // static destructors.
  std::fflush(stdout);
  _exit(0);
}
