/*
 * Encodes and decodes relay frames: a five-byte header (a type byte, then the payload length as a
 * 32-bit big-endian number), followed by up to MaxPayloadSize payload bytes. Writers assemble
 * header and payload in a buffer borrowed from a shared pool and send it with one Write, then hand
 * the buffer back. ReadFrame copies each frame into its own vector, while FrameReader keeps one
 * large buffer and returns views into it. Too-large and end-of-stream errors carry FrameTooLarge
 * and EndOfStream tags, which IsFrameTooLarge and IsEOF test for.
 */
#include "pkg/derp/frames.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace vorna::derp {

namespace {

// Enough buffers for every sender of a busy host; more are simply freed.
constexpr size_t kMaxPooledFrameBufs = 64;

// Holds spare write buffers for all writers in the process; mu guards free.
struct FramePool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;
};

FramePool& frameBufPool() {
  static FramePool* p = new FramePool;  // outlives static teardown of other senders
  return *p;
}

// Big-endian length: len 300 gives bytes 0, 0, 1, 44. Callers check len against MaxPayloadSize
// before calling.
void PutHeader(uint8_t* b, FrameType type, size_t len) {
  b[0] = type;
  b[1] = static_cast<uint8_t>(len >> 24);
  b[2] = static_cast<uint8_t>(len >> 16);
  b[3] = static_cast<uint8_t>(len >> 8);
  b[4] = static_cast<uint8_t>(len);
}

// Fills exactly buf.size() bytes. Returns the bytes read when the stream ends early.
Result<size_t> ReadFull(Reader& r, std::span<uint8_t> buf) {
  // A zero-byte read means the stream ended, so the short count is returned and the caller can
  // tell a clean end (0 bytes) from a partial frame.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return got;
    // Clamps the count in case the reader reports more bytes than the span can hold.
    got += std::min(*n, buf.size() - got);
  }
  return got;
}

// Both texts carry EndOfStream, so IsEOF holds whether the stream ended cleanly or mid-frame.
Error EOFError(bool partial) {
  return Error(partial ? "unexpected EOF" : "EOF").With(EndOfStream{});
}

}  // namespace

// Copies at most kKeyIDLen bytes and zero-fills the rest, so KeyIDText, which stops at the first
// NUL, gives back a shorter key unchanged.
KeyID PeerKeyID(std::string_view public_key) {
  KeyID id{};
  const size_t n = std::min(public_key.size(), kKeyIDLen);
  std::memcpy(id.data(), public_key.data(), n);
  return id;
}

std::string_view KeyIDText(const KeyID& id) {
  const auto* b = reinterpret_cast<const char*>(id.data());
  const auto* end = std::find(b, b + id.size(), '\0');
  return std::string_view(b, static_cast<size_t>(end - b));
}

Error ErrFrameTooLarge() {
  return Error("derp: frame payload exceeds maximum allowed size (64KB)").With(FrameTooLarge{});
}

bool IsFrameTooLarge(const Error& e) { return e.Find<FrameTooLarge>() != nullptr; }
bool IsEOF(const Error& e) { return e.Find<EndOfStream>() != nullptr; }

// Reuses a pooled buffer if one is free. A new buffer reserves frameScratchCap. One too small for
// n is swapped for a new buffer of exactly n, so its smaller capacity is not kept.
std::vector<uint8_t> borrowFrameBuf(size_t n) {
  std::vector<uint8_t> buf;
  {
    auto& p = frameBufPool();
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      buf = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (buf.capacity() == 0) buf.reserve(frameScratchCap);
  if (buf.capacity() < n) {
    buf = std::vector<uint8_t>();
    buf.reserve(n);
  }
  buf.resize(n);
  return buf;
}

void releaseFrameBuf(std::vector<uint8_t> buf) {
  auto& p = frameBufPool();
  std::lock_guard lk(p.mu);
  // Once 64 buffers are pooled, the extra buffer is freed when buf goes out of scope.
  if (p.free.size() < kMaxPooledFrameBufs) p.free.push_back(std::move(buf));
}

Status WriteFrame(Writer& w, FrameType type, std::span<const uint8_t> payload) {
  return WriteFrame2(w, type, payload, {});
}

Status WriteFrame2(Writer& w, FrameType type, std::span<const uint8_t> first,
                   std::span<const uint8_t> second) {
  // The header and both parts go into one buffer so the frame reaches the writer in a single
  // Write. WriteSendPacket, for example, passes the key ID and the datagram.
  const size_t len = first.size() + second.size();
  if (len > MaxPayloadSize) return Fail(ErrFrameTooLarge());
  std::vector<uint8_t> buf = borrowFrameBuf(kFrameHeaderLen + len);
  PutHeader(buf.data(), type, len);
  if (!first.empty()) std::memcpy(buf.data() + kFrameHeaderLen, first.data(), first.size());
  if (!second.empty()) {
    std::memcpy(buf.data() + kFrameHeaderLen + first.size(), second.data(), second.size());
  }
  Status st = w.Write(buf);
  // The buffer goes back to the pool whether or not the write succeeded.
  releaseFrameBuf(std::move(buf));
  if (!st) return Fail(Wrapf(st.error(), "derp: failed to write frame: {}", st.error()));
  return Ok();
}

Status WriteSendPacket(Writer& w, std::string_view peer_public_key,
                       std::span<const uint8_t> datagram) {
  const KeyID id = PeerKeyID(peer_public_key);
  return WriteFrame2(w, FrameSendPacket, id, datagram);
}

FrameHeader DecodeHeader(std::span<const uint8_t, kFrameHeaderLen> hdr) {
  return {hdr[0], (uint32_t{hdr[1]} << 24) | (uint32_t{hdr[2]} << 16) | (uint32_t{hdr[3]} << 8) |
                      uint32_t{hdr[4]}};
}

Result<Frame> ReadFrame(Reader& r) {
  // The header lives on the stack: five bytes need no pool to stay allocation-free.
  std::array<uint8_t, kFrameHeaderLen> hdr;
  auto got = ReadFull(r, hdr);
  if (!got) return Fail(got.error());
  // Zero header bytes gives "EOF"; one to four gives "unexpected EOF".
  if (*got < hdr.size()) return Fail(EOFError(*got > 0));
  const FrameHeader h = DecodeHeader(hdr);
  // Checked before allocating the payload, so a bad header never sizes a huge vector.
  if (h.length > MaxPayloadSize) return Fail(ErrFrameTooLarge());
  Frame f{.Type = h.type, .Payload = std::vector<uint8_t>(h.length)};
  got = ReadFull(r, f.Payload);
  if (!got) return Fail(Wrapf(got.error(), "derp: failed to read frame payload: {}", got.error()));
  if (*got < f.Payload.size()) {
    Error eof = EOFError(true);
    return Fail(Wrapf(eof, "derp: failed to read frame payload: {}", eof));
  }
  return f;
}

// The buffer holds at least one largest frame, so after compaction any valid frame fits.
FrameReader::FrameReader(Reader& r, size_t buf_size)
    : r_(r),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(
          std::max(buf_size, kFrameHeaderLen + MaxPayloadSize))),
      size_(std::max(buf_size, kFrameHeaderLen + MaxPayloadSize)) {}

// True when Next can return without reading: either a whole frame is buffered, or its header
// already shows it is too large.
bool FrameReader::Buffered() const {
  const size_t have = end_ - begin_;
  if (have < kFrameHeaderLen) return false;
  const FrameHeader h =
      DecodeHeader(std::span<const uint8_t, kFrameHeaderLen>(buf_.get() + begin_, kFrameHeaderLen));
  return h.length > MaxPayloadSize || have - kFrameHeaderLen >= h.length;
}

// The returned payload points into buf_ and stays valid only until the next call, which may move
// or overwrite the bytes.
Result<FrameView> FrameReader::Next() {
  // The frame's full size once its header is in; the header alone until then.
  size_t need = kFrameHeaderLen;
  bool haveHeader = false;
  for (;;) {
    const size_t have = end_ - begin_;
    if (!haveHeader && have >= kFrameHeaderLen) {
      const FrameHeader h = DecodeHeader(
          std::span<const uint8_t, kFrameHeaderLen>(buf_.get() + begin_, kFrameHeaderLen));
      if (h.length > MaxPayloadSize) return Fail(ErrFrameTooLarge());
      haveHeader = true;
      need = kFrameHeaderLen + h.length;
    }
    if (haveHeader && have >= need) {
      FrameView f{.Type = buf_[begin_],
                  .Payload = std::span<const uint8_t>(buf_.get() + begin_ + kFrameHeaderLen,
                                                      need - kFrameHeaderLen)};
      begin_ += need;
      // Rewinding an emptied buffer lets the next read start at offset 0 without a memmove.
      if (begin_ == end_) begin_ = end_ = 0;
      return f;
    }
    // Not enough for this frame: make room behind the partial frame, then read what comes.
    if (size_ - begin_ < need) {
      std::memmove(buf_.get(), buf_.get() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    auto n = r_.Read(std::span<uint8_t>(buf_.get() + end_, size_ - end_));
    Error cause;
    if (!n) {
      cause = n.error();
    } else if (*n == 0) {
      // Ending with nothing buffered is a clean end; ending partway through a header or payload is
      // "unexpected EOF".
      cause = EOFError(have > 0);
    } else {
      end_ += std::min(*n, size_ - end_);
      continue;
    }
    // The payload-read message is added only after the header has been decoded.
    if (!haveHeader) return Fail(cause);
    return Fail(Wrapf(cause, "derp: failed to read frame payload: {}", cause));
  }
}

// Same layout as WriteFrame2, but the bytes come back in an owned vector instead of a pooled
// buffer.
Result<std::vector<uint8_t>> EncodeFrame(FrameType type, std::span<const uint8_t> first,
                                         std::span<const uint8_t> second) {
  const size_t len = first.size() + second.size();
  if (len > MaxPayloadSize) return Fail(ErrFrameTooLarge());
  std::vector<uint8_t> out(kFrameHeaderLen + len);
  PutHeader(out.data(), type, len);
  std::copy(first.begin(), first.end(), out.begin() + kFrameHeaderLen);
  std::copy(second.begin(), second.end(), out.begin() + kFrameHeaderLen + first.size());
  return out;
}

}  // namespace vorna::derp
