// Sending a batch of UDP datagrams in as few trips through the kernel's stack as it takes.
//
// sendmmsg saves the system calls but every datagram still walks the whole output path (route,
// netfilter, device, and on loopback or a veth the receiving side's input path too). A run of
// datagrams of one size for one address can go as a single segmented send (UDP_SEGMENT): it
// walks that path once and is cut into the same datagrams at the receiving socket or the
// device, so nothing changes on the wire. Bulk traffic through a relay is exactly such runs.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace vorna::net {

// Per socket: whether segmented sends work on it. A kernel or route without them (no checksum
// offload on the way, an IPsec policy, no UDP_SEGMENT at all) turns them off for good; a
// segment size the route's MTU refuses turns them off for that size and larger.
struct UDPBatchState {
  bool probed = false;  // the socket was asked once whether it knows segmented sends at all
  bool segmenting = true;
  size_t refusedSize = SIZE_MAX;  // segment sizes from here on go one datagram at a time
  uint64_t segmentedSends = 0;    // segmented sends that went out, for tests and metrics
};

// Sends msgs[0..n) as sendmmsg would (each message names its address, or none on a connected
// socket, and may gather several iovecs) and with its result: how many messages from the start
// went out, or -1 with errno when the first could not go. Callers loop on a short count exactly
// as they do with sendmmsg. msg_len is not filled in.
int SendUDPBatch(int fd, mmsghdr* msgs, unsigned n, int flags, UDPBatchState& st);

}  // namespace vorna::net
