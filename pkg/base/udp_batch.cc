#include "pkg/base/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace vorna::net {
namespace {

// The kernel takes at most 64 segments per send (128 on newer kernels) and one IPv4 datagram's
// payload (65507 bytes) in all.
constexpr unsigned kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kMaxIov = 256;

size_t LenOf(const msghdr& h) {
  size_t n = 0;
  for (size_t i = 0; i < h.msg_iovlen; ++i) n += h.msg_iov[i].iov_len;
  return n;
}

bool SameAddress(const msghdr& a, const msghdr& b) {
  if (a.msg_namelen != b.msg_namelen) return false;
  if (a.msg_namelen == 0) return true;
  if (a.msg_name == b.msg_name) return true;
  if (a.msg_namelen == sizeof(sockaddr_in)) {
    const auto* x = static_cast<const sockaddr_in*>(a.msg_name);
    const auto* y = static_cast<const sockaddr_in*>(b.msg_name);
    // The padding is nobody's business: callers need not clear it.
    if (x->sin_family == AF_INET && y->sin_family == AF_INET) {
      return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
  }
  return std::memcmp(a.msg_name, b.msg_name, a.msg_namelen) == 0;
}

// How many messages from `i` on can go as one segmented send, and their segment size: all of one
// size for one address, the last one possibly shorter.
unsigned RunAt(const mmsghdr* m, unsigned i, unsigned n, size_t& size) {
  size = LenOf(m[i].msg_hdr);
  if (size == 0) return 1;
  size_t total = size;
  size_t iovs = m[i].msg_hdr.msg_iovlen;
  unsigned j = i + 1;
  while (j < n && j - i < kMaxSegments && SameAddress(m[i].msg_hdr, m[j].msg_hdr)) {
    const size_t len = LenOf(m[j].msg_hdr);
    if (len == 0 || len > size || total + len > kMaxSegmentedBytes ||
        iovs + m[j].msg_hdr.msg_iovlen > kMaxIov) {
      break;
    }
    total += len;
    iovs += m[j].msg_hdr.msg_iovlen;
    ++j;
    if (len < size) break;  // only the last segment may be shorter
  }
  return j - i;
}

bool Segmentable(const mmsghdr* m, unsigned i, unsigned n, const UDPBatchState& st, unsigned& run,
                 size_t& size) {
  run = RunAt(m, i, n, size);
  return run >= 2 && st.segmenting && size < st.refusedSize;
}

// 0 when the whole run went, else -1 with errno.
int SendSegmented(int fd, const mmsghdr* m, unsigned run, size_t size, int flags) {
  std::array<iovec, kMaxIov> iov;
  size_t k = 0;
  for (unsigned i = 0; i < run; ++i) {
    const msghdr& h = m[i].msg_hdr;
    for (size_t j = 0; j < h.msg_iovlen; ++j) iov[k++] = h.msg_iov[j];
  }
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr mh{};
  mh.msg_name = m[0].msg_hdr.msg_name;
  mh.msg_namelen = m[0].msg_hdr.msg_namelen;
  mh.msg_iov = iov.data();
  mh.msg_iovlen = k;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto seg = static_cast<uint16_t>(size);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  ssize_t r;
  do {
    r = ::sendmsg(fd, &mh, flags);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : 0;
}

}  // namespace

int SendUDPBatch(int fd, mmsghdr* msgs, unsigned n, int flags, UDPBatchState& st) {
  if (n == 0) return 0;
  if (!st.probed) {
    // A kernel that does not know the option would ignore the control message and send one
    // datagram of the whole run: ask first.
    st.probed = true;
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) != 0) st.segmenting = false;
  }
  unsigned run = 0;
  size_t size = 0;
  if (Segmentable(msgs, 0, n, st, run, size)) {
    if (SendSegmented(fd, msgs, run, size, flags) == 0) {
      ++st.segmentedSends;
      return static_cast<int>(run);
    }
    switch (errno) {
      case EINVAL:
      case EMSGSIZE:
        // Most likely the segment and its headers exceed the route's MTU.
        st.refusedSize = std::min(st.refusedSize, size);
        break;
      case EIO:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
        st.segmenting = false;
        break;
      default:
        return -1;  // the same failure sendmmsg would report for the first datagram
    }
  }
  // Datagrams that cannot be segmented go one by one, up to where a run that can begins.
  unsigned k = 1;
  while (k < n && !Segmentable(msgs, k, n, st, run, size)) ++k;
  int r;
  do {
    r = ::sendmmsg(fd, msgs, k, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace vorna::net
