// Forwarding: a connection accepted by the receiver is relayed byte for byte, both
// ways, to another server, through a small buffer per direction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "corvelle/server/stream.h"

namespace kestrin::corvelle::server {

struct ForwardTarget {
  std::string host;  // a name or an address literal, resolved for every connection
  int port = 41121;
};

// Connects to the target, trying each address its name resolves to in turn, each try
// within the idle time-out of `limits`. Gives up early when the server stops
// (kCanceled). The socket is non-blocking and closed on exec.
Result<UniqueFd> ConnectTo(const ForwardTarget& target, const WaitLimits& limits);

struct RelayCounts {
  uint64_t to_server = 0;  // bytes passed from the client to the server
  uint64_t to_client = 0;  // bytes passed back
};

// Bytes each direction may hold at a time.
inline constexpr size_t kRelayBufferBytes = 256 * 1024;

// Once one side has ended its stream, the other has this long without progress to
// finish (a reply still on its way) before the pair is closed.
inline constexpr std::chrono::milliseconds kHalfCloseGrace{1000};

// Relays between two connected sockets (made non-blocking here). An end of stream from
// one side is passed on to the other (its write side is shut); the other direction
// then goes on until it ends too, or until it has been quiet for kHalfCloseGrace (at
// most the idle time-out) with nothing of its own left to deliver: both are normal
// ends and return OK. Bytes still waiting for a slow reader get the idle time-out. Fails with kTimeout
// when nothing moved either way within the idle time-out or the connection's time is
// used up, with kCanceled when the server stops, and with another error when a side
// fails. The caller closes both sockets on return, together. Writing to a side that
// has gone must not raise SIGPIPE: the process ignores it (see IgnoreSigpipe).
Status RelayPair(int client_fd, int server_fd, const WaitLimits& limits, RelayCounts* counts,
                 size_t buffer_bytes = kRelayBufferBytes);

}  // namespace kestrin::corvelle::server
