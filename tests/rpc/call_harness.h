// Test harness of the call tests: a READY transport whose server plays a
// script of frames, and the call outcome as text.
#ifndef VANTREL_TESTS_RPC_CALL_HARNESS_H_
#define VANTREL_TESTS_RPC_CALL_HARNESS_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "rpc/h2_frames.h"
#include "rpc/response_reader.h"
#include "rpc/transport.h"

namespace vantrel::rpc::h2test {

struct Peer {
  // written collects what the client sent.
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  std::unique_ptr<Transport> transport;
};

// connect makes a READY transport whose server plays script, chunk bytes
// per read. Without eofAtEnd the server goes quiet afterwards, as a stream
// that stays open.
inline Peer connect(std::string script, size_t chunk, bool eofAtEnd = true) {
  Peer p;
  auto stream = std::make_unique<ScriptedStream>(std::move(script), chunk,
                                                 eofAtEnd, p.written);
  auto t = Transport::create(std::move(stream), base::kNoDeadline);
  EXPECT_TRUE(t.has_value());
  p.transport = std::move(*t);
  auto root = base::Context::background().value();
  EXPECT_TRUE(p.transport->flush(*root, base::kNoDeadline).has_value());
  return p;
}

// outcome renders a call result: "ok " and the message, or the failure text.
inline std::string outcome(const CallResult& r) {
  return r ? "ok " + *r : r.error().message();
}

// fail is the text of a failure with a status: "rpc error: code = " rest.
inline std::string fail(const char* rest) {
  return std::string("rpc error: code = ") + rest;
}

}  // namespace vantrel::rpc::h2test

#endif  // VANTREL_TESTS_RPC_CALL_HARNESS_H_
