// workload_api: a fake SPIFFE Workload API agent (Debian's libgrpc++) that
// streams X.509 SVIDs to the probe in the tests.
//
//   workload_api --listen ADDR [--svid ID CHAIN KEY BUNDLE]
//                [--federated TRUST_DOMAIN_ID BUNDLE]... [--mode MODE]
//                [--record FILE]
//
// ADDR is "unix:PATH" or HOST:PORT ("127.0.0.1:0": a free port). CHAIN,
// KEY and BUNDLE are files of DER bytes (concatenated certificates, a
// PKCS #8 key), sent as they are. MODE is
//   serve        one response with the SVID (if any) and the federated
//                bundles, then the stream stays open until the client
//                cancels it, as an agent's does (the default)
//   deny         PERMISSION_DENIED "no identity issued" (no registration
//                entry matches the caller)
//   unavailable  UNAVAILABLE "agent is not ready"
//   silent       never answers
//   deadline     DEADLINE_EXCEEDED "Deadline Exceeded" 20 ms before the
//                deadline the call carries (grpc-timeout): an agent whose
//                clock puts that deadline a little early
//   deadline-now DEADLINE_EXCEEDED "Deadline Exceeded" at once (a deadline
//                of the agent's own, not the caller's)
// As real agents do, a request without the metadata "workload.spiffe.io:
// true" is refused with INVALID_ARGUMENT "security header missing from
// request". With --record, each request appends a line "header=VALUE" (or
// "header missing") to FILE. Once serving, the server writes "PORT <n>\n"
// (0 for a Unix socket) on standard output; it ends when its standard
// input reaches end of file, or on SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_loop.h"
#include "workload_peer.grpc.pb.h"

namespace {

struct Options {
  std::string listen;
  bool hasSvid = false;
  std::string id, chain, key, bundle;  // file contents
  std::vector<std::pair<std::string, std::string>> federated;
  std::string mode = "serve";
  std::string recordFile;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "workload_api: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(2);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--listen") {
      o.listen = next();
    } else if (a == "--svid") {
      o.hasSvid = true;
      o.id = next();
      o.chain = readWholeFile(next());
      o.key = readWholeFile(next());
      o.bundle = readWholeFile(next());
    } else if (a == "--federated") {
      std::string domain = next();
      o.federated.emplace_back(domain, readWholeFile(next()));
    } else if (a == "--mode") {
      o.mode = next();
      if (o.mode != "serve" && o.mode != "deny" && o.mode != "unavailable" &&
          o.mode != "silent" && o.mode != "deadline" &&
          o.mode != "deadline-now")
        die("unknown mode " + o.mode);
    } else if (a == "--record") {
      o.recordFile = next();
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.listen.empty()) die("--listen is required");
  return o;
}

class WorkloadAPI final : public SpiffeWorkloadAPI::Service {
 public:
  explicit WorkloadAPI(const Options& o) : o_(o) {}

  grpc::Status FetchX509SVID(
      grpc::ServerContext* ctx, const X509SVIDRequest*,
      grpc::ServerWriter<X509SVIDResponse>* writer) override {
    auto header = ctx->client_metadata().find("workload.spiffe.io");
    bool present = header != ctx->client_metadata().end();
    std::string value =
        present ? std::string(header->second.data(), header->second.size())
                : "";
    record(present ? "header=" + value : "header missing");
    if (!present || value != "true")
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "security header missing from request");
    if (o_.mode == "deny")
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "no identity issued");
    if (o_.mode == "unavailable")
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "agent is not ready");
    if (o_.mode == "deadline-now")
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "Deadline Exceeded");
    if (o_.mode == "deadline") {
      // The call's deadline less 20 ms, and never more than a minute away.
      auto now = std::chrono::system_clock::now();
      auto at = std::min(ctx->deadline() - std::chrono::milliseconds(20),
                         now + std::chrono::seconds(60));
      while (!ctx->IsCancelled() && std::chrono::system_clock::now() < at)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "Deadline Exceeded");
    }
    if (o_.mode == "serve") {
      X509SVIDResponse response;
      if (o_.hasSvid) {
        X509SVID* svid = response.add_svids();
        svid->set_spiffe_id(o_.id);
        svid->set_x509_svid(o_.chain);
        svid->set_x509_svid_key(o_.key);
        svid->set_bundle(o_.bundle);
      }
      for (const auto& [domain, bundle] : o_.federated)
        (*response.mutable_federated_bundles())[domain] = bundle;
      if (!writer->Write(response)) return grpc::Status::OK;
    }
    // Hold the stream open, as an agent does between rotations, until the
    // client cancels it; bounded so that no stream outlives a test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record(ctx->IsCancelled() ? "cancelled" : "not cancelled");
    return grpc::Status::OK;
  }

 private:
  void record(const std::string& line) {
    if (o_.recordFile.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    FILE* f = std::fopen(o_.recordFile.c_str(), "a");
    if (f == nullptr)
      die("open " + o_.recordFile + ": " + std::strerror(errno));
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }

  const Options& o_;
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);

  int sigFd = peer::stopSignalFd();
  if (sigFd < 0) die(std::string("signalfd: ") + std::strerror(errno));

  WorkloadAPI service(o);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(o.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) die("cannot serve on " + o.listen);

  peer::announceAndServe(o.listen, port, sigFd);
  // Streams held open end with the process; do not wait for them.
  std::fflush(stdout);
  _exit(0);
}
