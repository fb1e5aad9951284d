// The -wait phase: the check repeated until the server is serving or the
// time given has passed.
#ifndef VANTREL_WAIT_H_
#define VANTREL_WAIT_H_

#include <optional>

#include "connection.h"
#include "verdict.h"

namespace vantrel {

// runWait runs tries until one ends the run or -wait has passed since it
// began. A try dials (unless the last try's connection is still up, which
// is reused) and then checks: over one Health/Watch stream when the server
// has Watch (each status update is seen as it comes), else with one Check
// (or List with -list) call. Between tries it pauses, with backoff and
// jitter from about 100 ms up to about 2 s, never past the end (one that
// would leave less than 100 ms runs to the end). It returns
// the first serving try's verdict (with -alive, the first answer's); at
// once, a single check's verdict for a service the server does not know
// (Watch answered SERVICE_UNKNOWN, then Check), a request that cannot be
// made or a target the dial rejects; after
// the end, the last try's verdict preceded by the "wait: not serving
// after" line; after an interrupt, the interrupted try's verdict (the last
// one's when a pause was interrupted). conn holds the connection, if any,
// for the caller to close.
Verdict runWait(Session& session, std::optional<Connected>& conn);

}  // namespace vantrel

#endif  // VANTREL_WAIT_H_
