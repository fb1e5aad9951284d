// Hints: for a person at a terminal, one line before the verdict that
// names what made the run fail, in the words of -trace, and what to try.
// Scripts and supervisors never see them (finish writes them only to a
// terminal), so the verdict lines stay as they are for them.
#ifndef VANTREL_HINT_H_
#define VANTREL_HINT_H_

#include <string>
#include <string_view>

#include "rpc/channel.h"
#include "rpc/status.h"

namespace vantrel {

// connectHint is the hint for a connection that was not made in time,
// from the last failed attempt; limitName is the option whose time limit
// ended the dial ("-connect-timeout", or "-wait" when the wait ended first).
std::string connectHint(const rpc::AttemptFailure& last,
                        std::string_view limitName);

// callHint is the hint for a failed Check call, or empty when the verdict
// line already says all there is: a connection lost before the server's
// first frame (what came back instead), or an unknown service.
std::string callHint(const rpc::Failure& failure);

}  // namespace vantrel

#endif  // VANTREL_HINT_H_
