// Host and port look-ups: IP literals, localhost names, hosts files, and
// c-ares against a scripted UDP name server on loopback.
#include "rpc/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "rpc/resolver.h"

namespace vantrel::rpc {
namespace {

using base::kSecond;

// DNSServer answers DNS queries over UDP on 127.0.0.1 from a table, on a
// thread of its own, and records the names it was asked for.
class DNSServer {
 public:
  // The script of one server, fixed when it is built. A name absent from hosts gets NXDOMAIN,
  // while a name mapped to an empty list exists but has no addresses. grpcFirst needs answerGRPC,
  // because held replies are released by the second SRV or TXT answer.
  struct Config {
    std::map<std::string, std::vector<std::string>> hosts{};  // name -> IPs
    bool silent = false;      // answer nothing at all
    bool answerGRPC = true;   // answer SRV and TXT queries
    std::string srvTarget{};  // one SRV answer "_grpclb._tcp.NAME"
    std::string txt{};        // one TXT answer for every known name
    bool grpcFirst = false;   // hold address answers until SRV and TXT
                              // are answered
    std::string rawA{};       // answer section of every A reply, as bytes
    // Goes into the reply header as it stands, so it may disagree with what rawA really holds.
    int rawACount = 0;        // its record count
  };

  // The port is left at 0 so that the kernel picks a free one, which getsockname then reads back.
  // When bind fails, port_ stays 0 and no thread starts; tests check port() before they rely on
  // the server.
  explicit DNSServer(Config config) : config_(std::move(config)) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    stopRead_.reset(p[0]);
    stopWrite_.reset(p[1]);
    // Started last, since serve() polls both the socket and the read end of the pipe from its
    // first round on.
    thread_ = std::thread([this] { serve(); });
  }
  ~DNSServer() {
    // The byte makes stopRead_ readable, which wakes serve() out of its poll. The join then has to
    // finish before the members are destroyed, because the thread uses them.
    if (stopWrite_.valid()) (void)!::write(stopWrite_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the server thread may append while the test looks at
  // the names.
  std::vector<std::string> queried() {
    std::lock_guard lock(mu_);
    return queried_;
  }

 private:
  // Takes one datagram per round until the stop pipe becomes readable. The round limit and the 30
  // s poll limit end the thread even if nobody stops it.
  void serve() {
    for (int round = 0; round < 100000; ++round) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      // The stop pipe is checked before the socket is read, so a query that is still waiting does
      // not delay the shutdown.
      if (::poll(fds, 2, 30000) <= 0 || fds[1].revents != 0) return;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      // A DNS header takes 12 bytes. The test also catches the -1 of a failed recvfrom, before n
      // is cast to an unsigned size.
      if (n < 12) continue;
      bool grpc = false;
      std::string reply = answer(
          std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)),
          grpc);
      if (reply.empty()) continue;
      // Address replies wait until two SRV or TXT replies have gone out. grpcAnswered_ is not
      // reset, so a server enforces this order once, and later address queries are answered
      // directly.
      if (config_.grpcFirst && !grpc && grpcAnswered_ < 2) {
        held_.push_back(reply);
        continue;
      }
      ::sendto(fd_.get(), reply.data(), reply.size(), 0,
               reinterpret_cast<sockaddr*>(&from), fromLen);
      // The count passes 2 a single time, so the held replies are flushed once. They go to the
      // sender of the query just answered, which reaches the right socket only if a look-up sends
      // its queries from one port.
      if (grpc && ++grpcAnswered_ == 2) {
        for (const auto& r : held_)
          ::sendto(fd_.get(), r.data(), r.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), fromLen);
        held_.clear();
      }
    }
  }

  // Appends v in network byte order, high byte first: 1234 becomes 0x04 0xd2.
  static void put16(std::string& out, int v) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  // Writes a name as length-prefixed labels ended by a zero byte, without compression.
  // "lb.svc.test" becomes 2 lb 3 svc 4 test 0, 13 bytes. A trailing dot adds no empty label,
  // because the loop stops once start reaches the end.
  static void putName(std::string& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<char>(dot - start));
      out.append(name, start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
  }
  static void putRecord(std::string& out, int type, const std::string& rdata) {
    // The two top bits mark a compression pointer and the rest is the offset 12. That is where the
    // question's name starts, so this holds only while the question directly follows the header.
    put16(out, 0xc00c);  // the question's name
    put16(out, type);
    put16(out, 1);  // IN
    // The time to live, 60 seconds. The explicit length is needed because the literal starts with
    // zero bytes, which would otherwise end the string at once.
    out.append("\0\0\0\x3c", 4);
    put16(out, static_cast<int>(rdata.size()));
    out += rdata;
  }

  // answer builds the reply to one query, or nothing to stay silent.
  std::string answer(const std::string& query, bool& grpcQuery) {
    // The question starts right after the 12-byte header. Only the first question is read.
    size_t pos = 12;
    std::string name;
    while (pos < query.size() && query[pos] != 0) {
      size_t len = static_cast<uint8_t>(query[pos]);
      // Plain labels have at most 63 bytes; larger values are compression pointers or malformed.
      // The second check keeps the copy below inside the datagram.
      if (len > 63 || pos + 1 + len > query.size()) return {};
      if (!name.empty()) name.push_back('.');
      // Lower case makes the table look-up and the recorded names independent of the spelling in
      // the query. The reply still echoes the question byte for byte.
      for (size_t i = 0; i < len; ++i)
        name.push_back(static_cast<char>(std::tolower(query[pos + 1 + i])));
      pos += 1 + len;
    }
    // Five bytes must remain: the zero that ends the name, two for the type and two for the class.
    if (pos + 5 > query.size()) return {};
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the type.
    int type = static_cast<uint8_t>(query[pos + 1]) << 8 |
               static_cast<uint8_t>(query[pos + 2]);
    std::string question = query.substr(12, pos + 5 - 12);
    {
      // Recorded before the silent check, so a server that answers nothing still shows which names
      // it was asked for.
      std::lock_guard lock(mu_);
      queried_.push_back(name);
    }
    if (config_.silent) return {};
    constexpr int kA = 1, kAAAA = 28, kSRV = 33, kTXT = 16;
    // Set before the early return below; serve() uses it to tell address replies from the SRV and
    // TXT ones that release them.
    grpcQuery = type == kSRV || type == kTXT;
    if (grpcQuery && !config_.answerGRPC) return {};
    std::string lookupName = name;
    // The prefix is 13 characters long. Dropping it lets an SRV query for "_grpclb._tcp.svc.test"
    // find the entry "svc.test", so the table needs no separate SRV names.
    if (type == kSRV && name.starts_with("_grpclb._tcp."))
      lookupName = name.substr(13);
    auto known = config_.hosts.find(lookupName);
    std::vector<std::string> records;
    if (known != config_.hosts.end()) {
      for (const auto& ip : known->second) {
        uint8_t raw[16];
        if (type == kA && inet_pton(AF_INET, ip.c_str(), raw) == 1)
          records.emplace_back(reinterpret_cast<char*>(raw), 4);
        if (type == kAAAA && inet_pton(AF_INET6, ip.c_str(), raw) == 1)
          records.emplace_back(reinterpret_cast<char*>(raw), 16);
      }
      // TXT data is a length byte followed by the text, so txt can hold at most 255 bytes.
      if (type == kTXT && !config_.txt.empty())
        records.push_back(static_cast<char>(config_.txt.size()) + config_.txt);
      if (type == kSRV && !config_.srvTarget.empty()) {
        std::string rdata;
        put16(rdata, 10);    // priority
        put16(rdata, 5);     // weight
        put16(rdata, 1234);  // port
        putName(rdata, config_.srvTarget);
        records.push_back(rdata);
      }
    }
    std::string out = query.substr(0, 2);  // id
    // Raw answers replace the table's for A queries of every name. An AAAA query still takes the
    // normal path below, so the scripted bytes affect just one of the two address replies.
    if (type == kA && !config_.rawA.empty()) {
      put16(out, 0x8180);
      put16(out, 1);
      put16(out, config_.rawACount);
      put16(out, 0);
      put16(out, 0);
      return out + question + config_.rawA;
    }
    int rcode = known == config_.hosts.end() ? 3 : 0;  // NXDOMAIN or none
    // The low four bits of the flags carry the response code, so an unknown name gives 0x8183.
    put16(out, 0x8180 | rcode);
    put16(out, 1);
    // The counts follow the header's order: one question, the answers, then no authority and no
    // additional records.
    put16(out, static_cast<int>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out += question;
    for (const auto& r : records) putRecord(out, type, r);
    return out;
  }

  Config config_;
  base::UniqueFd fd_, stopRead_, stopWrite_;
  int port_ = 0;
  // Guards queried_, which the server thread and the test both use. grpcAnswered_ and held_ belong
  // to the server thread alone and need no lock.
  std::mutex mu_;
  std::vector<std::string> queried_;
  int grpcAnswered_ = 0;
  std::vector<std::string> held_;
  std::thread thread_;
};

// DNSTest points look-ups at a hosts file and a name server of its own.
class DNSTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the temporary hosts files do not pile up.
  void TearDown() override {
    for (const auto& p : files_) std::remove(p.c_str());
  }

  // Each call writes a new hosts file and replaces both settings, so a test can switch servers
  // midway. A failed ASSERT returns from use() only; the calling test goes on.
  void use(const std::string& hostsText, const std::string& servers) {
    // mkstemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char path[] = "/tmp/vantrel-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, hostsText.data(), hostsText.size()),
              static_cast<ssize_t>(hostsText.size()));
    close(fd);
    files_.push_back(path);
    config_.hostsPath = path;
    config_.servers = servers;
  }

  std::shared_ptr<base::Context> root() {
    auto ctx = base::Context::background();
    EXPECT_TRUE(ctx);
    return *ctx;
  }

  std::vector<std::string> files_;
  // config_ is the look-ups' configuration that use() set.
  ResolverConfig config_;
};

// Uses the steady clock, so a change of the system time cannot distort the measurement.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST_F(DNSTest, LiteralsAndLocalNamesNeverReachTheNameServer) {
  DNSServer server({});
  ASSERT_NE(server.port(), 0);
  use("10.9.9.9 hosted.test\n127.0.0.2 named.localhost\n", server.servers());
  struct {
    std::string host;
    std::vector<std::string> addresses;
  } rows[] = {
      // IP literals come back unchanged
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"0:0::1", {"0:0::1"}},
      {"fe80::1%lo", {"fe80::1%lo"}},
      {"::ffff:10.0.0.1", {"::ffff:10.0.0.1"}},
      // hosts file names
      {"hosted.test", {"10.9.9.9"}},
      {"HOSTED.test.", {"10.9.9.9"}},
      // localhost names: the hosts file, else loopback
      {"named.localhost", {"127.0.0.2"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost.", {"127.0.0.1", "::1"}},
      {"a.b.localhost", {"127.0.0.1", "::1"}},
      {"", {"127.0.0.1", "::1"}},
  };
  auto ctx = root();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    // A deadline already past: none of these may wait for anything.
    auto got = lookupHost(row.host, config_, *ctx,
                          base::monotonicNow() - base::kNanosecond);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.addresses);
  }
  // An empty query log proves that the answers came without the server, which a correct result
  // alone would not show.
  EXPECT_TRUE(server.queried().empty());
}

TEST_F(DNSTest, AskNameServerForAddresses) {
  // The IPv6 address is listed first on purpose: the expected result has the IPv4 addresses ahead
  // of it, whatever the table's order. The names "nx.test" (NXDOMAIN) and "empty.test" (no
  // records) must end in the same error.
  DNSServer server({.hosts = {{"svc.test", {"fd00::5", "10.1.2.3", "10.1.2.4"}},
                              {"v6only.test", {"fd00::6"}},
                              {"empty.test", {}}}});
  ASSERT_NE(server.port(), 0);
  use("", server.servers());
  struct {
    std::string host;
    std::vector<std::string> addresses;
    std::string error;
  } rows[] = {
      {"svc.test", {"10.1.2.3", "10.1.2.4", "fd00::5"}, ""},
      {"v6only.test", {"fd00::6"}, ""},
      {"nx.test", {}, "lookup nx.test: no such host"},
      {"empty.test", {}, "lookup empty.test: no such host"},
  };
  auto ctx = root();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    auto got = lookupHost(row.host, config_, *ctx,
                          base::monotonicNow() + 20 * kSecond);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.addresses);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

TEST_F(DNSTest, DNSResolverSendsGRPCQueriesAndKeepsTheirAnswers) {
  // Each server answers the SRV and TXT queries before the address ones,
  // once: one serves the resolver, the other the look-up of its records.
  DNSServer::Config config{.hosts = {{"svc.test", {"10.1.2.3"}}},
                           .srvTarget = "lb.svc.test",
                           .txt = "grpc_config=[{\"serviceConfig\":{}}]",
                           .grpcFirst = true};
  // Two servers, because each one holds back address replies only until its first two SRV and TXT
  // answers are out.
  DNSServer server(config), other(config);
  ASSERT_NE(server.port(), 0);
  ASSERT_NE(other.port(), 0);
  use("", server.servers());
  DNSResolver resolver("svc.test", "9", config_);
  auto got = resolver.resolve(*root(), base::monotonicNow() + 20 * kSecond);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().text, "10.1.2.3:9");
  auto asked = server.queried();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "_grpclb._tcp.svc.test"),
            asked.end());
  // The SRV and TXT answers came before the address answers, so the
  // look-up keeps them.
  use("", other.servers());
  // The context returned by root() is a temporary that lives until the end of this statement, long
  // enough for the call that borrows it.
  auto records = lookupHostRecords("svc.test", true, config_, *root(),
                                   base::monotonicNow() + 20 * kSecond);
  ASSERT_TRUE(records) << records.error().message();
  // The "grpc_config=" prefix of the TXT record is gone; just the value after it is kept.
  EXPECT_EQ(records->serviceConfig, "[{\"serviceConfig\":{}}]");
  ASSERT_EQ(records->balancers.size(), 1u);
  EXPECT_EQ(records->balancers[0].host, "lb.svc.test");
  EXPECT_EQ(records->balancers[0].port, 1234);
}

TEST_F(DNSTest, UnansweredGRPCQueriesNeverDelay) {
  DNSServer server(
      {.hosts = {{"svc.test", {"10.1.2.3", "fd00::1"}}}, .answerGRPC = false});
  ASSERT_NE(server.port(), 0);
  use("", server.servers());
  // c-ares would only give up on the unanswered queries after seconds; a
  // wait for them would run into this deadline.
  auto got = lookupHostRecords("svc.test", true, config_, *root(),
                               base::monotonicNow() + 3 * kSecond);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->addresses, (std::vector<std::string>{"10.1.2.3", "fd00::1"}));
  // The TXT query got no reply, so the field stays empty and the look-up still counts as a
  // success.
  EXPECT_TRUE(got->serviceConfig.empty());
}

TEST_F(DNSTest, SilentNameServerEndsWithTheDeadlineOrTheContext) {
  DNSServer server({.silent = true});
  ASSERT_NE(server.port(), 0);
  use("", server.servers());
  struct {
    const char* why;
    base::Duration deadline;     // from now; 0 for none
    base::Duration ctxTimeout;   // from now; 0 for none
    base::Duration cancelAfter;  // 0 for never
    base::Error want;
  } rows[] = {
      {"deadline",
       300 * base::kMillisecond,
       {},
       {},
       base::Error("i/o timeout", base::Cause::Timeout)},
      {"context deadline",
       {},
       300 * base::kMillisecond,
       {},
       base::Error::deadlineExceeded()},
      {"cancel", {}, {}, 100 * base::kMillisecond, base::Error::canceled()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto rootCtx = root();
    // Without a time limit ctx is the root context itself, so the canceller's call acts directly
    // on the context the look-up watches. With one, ctx is derived from the root.
    auto ctx = row.ctxTimeout != base::Duration()
                   ? rootCtx->withTimeout(row.ctxTimeout)
                   : rootCtx;
    std::thread canceller;
    if (row.cancelAfter != base::Duration()) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(row.cancelAfter.count()));
        rootCtx->cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    // The two limits are told apart by their errors: the deadline argument ends in "i/o timeout",
    // the context's own limit in deadlineExceeded.
    auto got = lookupHost("svc.test", config_, *ctx,
                          row.deadline != base::Duration()
                              ? base::monotonicNow() + row.deadline
                              : base::kNoDeadline);
    double elapsed = secondsSince(start);
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the program. The time is taken before this, so the
    // join does not count.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.want);
    // Well before c-ares' own first retransmission (5 s).
    EXPECT_LT(elapsed, 4.5);
  }
  // Shows that queries did go out, so the look-ups ended while waiting for a reply and not before
  // asking.
  EXPECT_FALSE(server.queried().empty());
}

TEST_F(DNSTest, OddAnswerSectionsAreReadSafely) {
  using namespace std::string_literals;
  // Pointer to the question's name, type A, class IN and a 60 s lifetime; each row appends the
  // data length and the data. The s suffix keeps the zero bytes that a plain C string would stop
  // at.
  const std::string ownerA = "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c"s;
  // Type 5 is CNAME. Its data has 8 bytes: 1 x 4 test 0, the name "x.test".
  const std::string cname = "\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c"s +
                            "\x00\x08\x01x\x04test\x00"s;
  // The broken rows contradict themselves: 16 data bytes announced with 2 present, a label of 63
  // bytes with 1 present, or 5 bytes for an IPv4 address. With three records announced and one
  // sent, the look-up fails even though the first record is good.
  struct {
    const char* why;
    std::string answers;
    int count;
    std::vector<std::string> addresses;  // empty: the look-up fails
  } rows[] = {
      {"CNAME before the address",
       cname + ownerA + "\x00\x04\x0a\x00\x00\x07"s,
       2,
       {"10.0.0.7"}},
      {"record data past the end", ownerA + "\x00\x10\x0a\x00"s, 1, {}},
      {"record header cut short", "\xc0\x0c\x00\x01"s, 1, {}},
      {"label past the end",
       "\x3f"
       "a"s,
       1,
       {}},
      {"more records announced than sent",
       ownerA + "\x00\x04\x0a\x00\x00\x08"s,
       3,
       {}},
      {"address of the wrong size",
       ownerA + "\x00\x05\x0a\x00\x00\x07\x07"s,
       1,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // A new server for each row, as its script is fixed at construction. The empty list makes the
    // name known, so the AAAA reply is a plain empty one and the outcome hangs on the raw A reply.
    DNSServer server({.hosts = {{"odd.test", {}}},
                      .rawA = row.answers,
                      .rawACount = row.count});
    ASSERT_NE(server.port(), 0);
    use("", server.servers());
    auto got = lookupHost("odd.test", config_, *root(),
                          base::monotonicNow() + 20 * kSecond);
    if (row.addresses.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, row.addresses);
    }
  }
}

// The last label decides, in any letter case and after at most one trailing dot: "ONION." matches,
// "x.onion.." does not. It must be the whole label, so "xonion" fails.
TEST(IsOnionName, Cases) {
  struct {
    std::string name;
    bool onion;
  } rows[] = {
      {"onion", true},         {"ONION.", true},     {"x.onion", true},
      {"a.b.Onion.", true},    {".onion", true},     {"onion.test", false},
      {"xonion", false},       {"x.onion..", false}, {"", false},
      {"x.onion.test", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isOnionName(row.name), row.onion);
  }
}

}  // namespace
}  // namespace vantrel::rpc
