// TCP relay frames: bytes <-> frames over a small reader/writer abstraction, no sockets here.
//
// Format (both directions):
//
//   offset 0   1 byte    frame type
//   offset 1   4 bytes   payload length, unsigned, big-endian; 0 ... 65536 (MaxPayloadSize)
//   offset 5   length    payload
//
// Frame types and payloads:
//   1 FrameClientInfo    client -> relay  32-byte key id of the client
//   2 FrameServerInfo    relay -> client  free text about the relay
//   3 FrameKeepAlive     client -> relay  "PING"
//   4 FrameSendPacket    client -> relay  32-byte destination key id + one WireGuard datagram
//   5 FrameRecvPacket    relay -> client  32-byte source key id + one WireGuard datagram
//   6 FrameSignalRevoke  relay -> client  free text (a deregistration notice)
// Other type values are carried through the codec unchanged; receivers ignore them.
//
// A key id is the first 32 characters of a member's Base64 public key, zero-padded to 32 bytes.
//
// Every write builds the whole frame in one buffer and issues exactly one Write call, so whole
// frames never interleave as long as the caller serialises calls on one writer. Reads use one
// reader per stream. Frame buffers for writing come from a process-wide pool (the steady-state
// send path allocates nothing); ReadFrame returns a freshly allocated payload owned by the caller,
// while FrameReader hands out views into its own buffer.
// All functions are safe to call from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::derp {

using FrameType = uint8_t;
inline constexpr FrameType FrameClientInfo = 1;
inline constexpr FrameType FrameServerInfo = 2;
inline constexpr FrameType FrameKeepAlive = 3;
inline constexpr FrameType FrameSendPacket = 4;
inline constexpr FrameType FrameRecvPacket = 5;
inline constexpr FrameType FrameSignalRevoke = 6;

inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t MaxPayloadSize = 65536;
inline constexpr size_t kKeyIDLen = 32;
// The largest frame a relay client sends for a datagram of up to 2048 bytes.
inline constexpr size_t frameScratchCap = kFrameHeaderLen + kKeyIDLen + 2048;

using KeyID = std::array<uint8_t, kKeyIDLen>;

// First 32 characters of `public_key`, zero-padded.
KeyID PeerKeyID(std::string_view public_key);
// The text form of a key id: its bytes up to the first zero byte.
std::string_view KeyIDText(const KeyID& id);

struct Frame {
  FrameType Type = 0;
  std::vector<uint8_t> Payload;
};

// The transport a frame is written to: writes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// The transport frames are read from: reads up to buf.size() bytes, at least one; 0 means the
// stream ended.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Attached to the end-of-stream errors ("EOF", "unexpected EOF").
struct EndOfStream {};
// Attached to ErrFrameTooLarge.
struct FrameTooLarge {};

// "derp: frame payload exceeds maximum allowed size (64KB)"
Error ErrFrameTooLarge();
bool IsFrameTooLarge(const Error& e);
bool IsEOF(const Error& e);

Status WriteFrame(Writer& w, FrameType type, std::span<const uint8_t> payload);
// One frame whose payload is `first` followed by `second`.
Status WriteFrame2(Writer& w, FrameType type, std::span<const uint8_t> first,
                   std::span<const uint8_t> second);
Status WriteSendPacket(Writer& w, std::string_view peer_public_key,
                       std::span<const uint8_t> datagram);

// Errors: end of stream or the transport's error while reading the header (unwrapped);
// ErrFrameTooLarge; "derp: failed to read frame payload: <cause>".
Result<Frame> ReadFrame(Reader& r);

// A frame inside a FrameReader's buffer: valid until the reader's next call.
struct FrameView {
  FrameType Type = 0;
  std::span<const uint8_t> Payload;
};

// Reads frames from a stream through one buffer of its own: every Read asks for as much as the
// buffer holds, so a busy stream yields many frames per read, and payloads are handed out as
// views into the buffer (nothing is allocated per frame). Same errors as ReadFrame. One thread.
class FrameReader {
 public:
  // Room for at least one largest frame.
  static constexpr size_t kDefaultBufSize = 2 * (kFrameHeaderLen + MaxPayloadSize);

  explicit FrameReader(Reader& r, size_t buf_size = kDefaultBufSize);

  Result<FrameView> Next();
  // Whether a whole frame is already buffered: Next() then returns without reading.
  bool Buffered() const;

 private:
  Reader& r_;
  // Left uninitialised: a quiet connection touches only the pages its frames use.
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
};

// For servers that do their own I/O: the whole frame as bytes (ErrFrameTooLarge when the parts are
// too long), and the header's type and length.
Result<std::vector<uint8_t>> EncodeFrame(FrameType type, std::span<const uint8_t> first,
                                         std::span<const uint8_t> second = {});
struct FrameHeader {
  FrameType type = 0;
  uint32_t length = 0;
};
FrameHeader DecodeHeader(std::span<const uint8_t, kFrameHeaderLen> hdr);

// Pool of frame buffers (internal to the codec; visible for its tests). A borrowed buffer has
// size n; it is the pooled buffer when that one holds n bytes, else a new one of exactly n bytes,
// which is what goes back into the pool on release.
std::vector<uint8_t> borrowFrameBuf(size_t n);
void releaseFrameBuf(std::vector<uint8_t> buf);

}  // namespace vorna::derp
