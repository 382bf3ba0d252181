/*
 * Exercises the relay frame codec against in-memory transports. RecordingWriter keeps each Write
 * call as one byte vector, so tests can check that a frame leaves in a single call. ChunkReader
 * replays a byte stream at most `chunk` bytes at a time, then ends it or fails. FrameSource puts
 * ReadFrame and FrameReader behind one Next(), and most read tests run both, so the two readers
 * must agree on every frame and every error text. Other tests cover the size limit in both
 * directions, error wrapping, the buffer pool and key id text.
 */
#include "pkg/derp/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vorna::derp {
namespace {

// Collects every Write call; optionally fails them.
struct RecordingWriter : Writer {
  // An owned copy of each Write call's bytes, kept after the call returns; the number of entries
  // is the number of calls.
  std::vector<std::vector<uint8_t>> writes;
  bool fail = false;
  Status Write(std::span<const uint8_t> d) override {
    if (fail) return Failf("write tcp 127.0.0.1:1: broken pipe");
    writes.emplace_back(d.begin(), d.end());
    return Ok();
  }
};

// Hands out its bytes at most `chunk` at a time, then ends the stream (or fails).
struct ChunkReader : Reader {
  std::vector<uint8_t> data;
  size_t chunk = 1;
  size_t off = 0;
  bool failAtEnd = false;
  // Counts every call, including the last one that returns 0 or fails;
  // FrameReaderTakesManyFramesPerRead puts an upper bound on it.
  int reads = 0;
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    // Once all of `data` has been handed out, every further call fails or reports end of stream
    // with 0.
    if (off == data.size()) {
      if (failAtEnd) return Failf("read tcp 127.0.0.1:1: connection reset by peer");
      return size_t{0};
    }
    // The smallest of chunk, the caller's room and what is left: with chunk 3 and a 9-byte stream,
    // reads return 3, 3, 3 and then 0.
    const size_t n = std::min({chunk, buf.size(), data.size() - off});
    std::copy_n(data.begin() + static_cast<long>(off), n, buf.begin());
    off += n;
    return n;
  }
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Frames from a stream, one by one (ReadFrame) or through the buffered FrameReader: both must
// agree on every frame and every error.
class FrameSource {
 public:
  // With `buffered`, a FrameReader wraps the same reader; otherwise each Next calls ReadFrame
  // directly.
  FrameSource(Reader& r, bool buffered)
      : r_(r), fr_(buffered ? std::make_unique<FrameReader>(r) : nullptr) {}
  Result<Frame> Next() {
    if (!fr_) return ReadFrame(r_);
    auto v = fr_->Next();
    // The error passes through unchanged, so its text and attached markers can be compared with
    // ReadFrame's.
    if (!v) return Fail(v.error());
    // The view is copied into an owned Frame before the next call can overwrite the FrameReader's
    // buffer.
    return Frame{.Type = v->Type, .Payload = {v->Payload.begin(), v->Payload.end()}};
  }

 private:
  Reader& r_;
  std::unique_ptr<FrameReader> fr_;
};

// Longer than a 32-byte key id, so only its first 32 characters may appear on the wire.
const std::string kKey44 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/ABCDE=";

TEST(Frames, WrittenLayout) {
  struct Case {
    std::string name;
    std::function<Status(Writer&)> write;
    FrameType type;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> dgram(1420);
  for (size_t i = 0; i < dgram.size(); ++i) dgram[i] = static_cast<uint8_t>(i);
  // The expected key id for kKey44 is its 32-character prefix; a 10-character key is padded with
  // 22 zero bytes.
  std::vector<uint8_t> key44(kKey44.begin(), kKey44.begin() + 32);
  std::vector<uint8_t> key10 = Bytes("0123456789");
  key10.resize(32, 0);
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"empty", [](Writer& w) { return WriteFrame(w, FrameKeepAlive, {}); }, FrameKeepAlive, {}},
      {"ping", [](Writer& w) { return WriteFrame(w, FrameKeepAlive, Bytes("PING")); },
       FrameKeepAlive, Bytes("PING")},
      {"two parts",
       [](Writer& w) { return WriteFrame2(w, FrameServerInfo, Bytes("ab"), Bytes("cde")); },
       FrameServerInfo, Bytes("abcde")},
      {"send packet, 44-char key", [&](Writer& w) { return WriteSendPacket(w, kKey44, dgram); },
       FrameSendPacket, concat(key44, dgram)},
      {"send packet, 10-char key padded",
       [](Writer& w) { return WriteSendPacket(w, "0123456789", Bytes("x")); }, FrameSendPacket,
       concat(key10, Bytes("x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    ASSERT_TRUE(c.write(w).has_value());
    ASSERT_EQ(w.writes.size(), 1u) << "one write call per frame";
    const auto& b = w.writes[0];
    ASSERT_EQ(b.size(), 5 + c.payload.size());
    EXPECT_EQ(b[0], c.type);
    // Big-endian decode of bytes 1 to 4; the first byte is widened to uint32_t so that shifting a
    // value of 128 or more by 24 cannot overflow int.
    const uint32_t len = (uint32_t{b[1]} << 24) | (b[2] << 16) | (b[3] << 8) | b[4];
    EXPECT_EQ(len, c.payload.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5, b.end()), c.payload);
  }
}

TEST(Frames, SendPacketOf1420BytesHasLength1452) {
  RecordingWriter w;
  ASSERT_TRUE(WriteSendPacket(w, kKey44, std::vector<uint8_t>(1420)).has_value());
  // 5 header bytes + 32 key id + 1420 datagram = 1457; the length field counts 32 + 1420 = 1452 =
  // 0x05ac, so its bytes are 0, 0, 0x05, 0xac.
  ASSERT_EQ(w.writes[0].size(), 5u + 32 + 1420);
  EXPECT_EQ(std::vector<uint8_t>(w.writes[0].begin() + 1, w.writes[0].begin() + 5),
            (std::vector<uint8_t>{0, 0, 0x05, 0xac}));
}

TEST(Frames, RoundTripsWithShortReads) {
  for (bool buffered : {false, true}) {
    // 2085 equals frameScratchCap and 3000 lies above it; with 3-byte chunks both the header and
    // the payload are split across reads.
    for (size_t size : {size_t{0}, size_t{1}, size_t{2085}, size_t{3000}, MaxPayloadSize}) {
      SCOPED_TRACE(::testing::Message() << size << (buffered ? " buffered" : ""));
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
      RecordingWriter w;
      ASSERT_TRUE(WriteFrame(w, FrameRecvPacket, payload).has_value());
      // The second frame follows the first directly, so a reader that takes too many or too few
      // payload bytes fails on it.
      ASSERT_TRUE(WriteFrame(w, FrameSignalRevoke, Bytes("bye")).has_value());
      ChunkReader r;
      for (auto& b : w.writes) r.data.insert(r.data.end(), b.begin(), b.end());
      r.chunk = 3;
      FrameSource src(r, buffered);
      auto f = src.Next();
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(f->Type, FrameRecvPacket);
      EXPECT_EQ(f->Payload, payload);
      auto g = src.Next();
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->Type, FrameSignalRevoke);
      EXPECT_EQ(g->Payload, Bytes("bye"));
      auto end = src.Next();
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(IsEOF(end.error()));
      EXPECT_EQ(end.error().text(), "EOF");
    }
  }
}

TEST(Frames, OversizedIsRefusedBothWays) {
  RecordingWriter w;
  auto st = WriteFrame(w, FrameSendPacket, std::vector<uint8_t>(MaxPayloadSize + 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "derp: frame payload exceeds maximum allowed size (64KB)");
  EXPECT_TRUE(IsFrameTooLarge(st.error()));
  auto st2 =
      WriteFrame2(w, FrameSendPacket, std::vector<uint8_t>(65000), std::vector<uint8_t>(537));
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(IsFrameTooLarge(st2.error()));
  EXPECT_TRUE(w.writes.empty()) << "nothing written for a refused frame";

  // Header announcing 65537 bytes: refused before any payload byte is read.
  for (bool buffered : {false, true}) {
    ChunkReader r;
    r.data = {FrameRecvPacket, 0x00, 0x01, 0x00, 0x01, 0xAA};
    // The buffered reader asks for a whole buffer, so reads are capped at the 5 header bytes. The
    // plain path offers 64, so r.off stays at 5 only if ReadFrame asks for the header alone.
    r.chunk = buffered ? 5 : 64;
    auto f = FrameSource(r, buffered).Next();
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(IsFrameTooLarge(f.error()));
    EXPECT_EQ(r.off, 5u);
  }
}

// A busy stream: many frames per read, whatever sizes they have and wherever the reads cut them,
// including frames that straddle the end of the reader's buffer.
TEST(Frames, FrameReaderTakesManyFramesPerRead) {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < 300; ++i) {
    // Every seventh payload is 3000 or more bytes and the rest are 32 to 1451, so frames of mixed
    // sizes land at every offset of the reader's buffer.
    std::vector<uint8_t> p(i % 7 == 0 ? 3000 + i : 32 + i * 5 % 1420);
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<uint8_t>(i + j);
    auto f = EncodeFrame(FrameRecvPacket, p);
    ASSERT_TRUE(f.has_value());
    stream.insert(stream.end(), f->begin(), f->end());
    payloads.push_back(std::move(p));
  }
  // 1000-byte chunks cut frames mid-way. 65536 fills half the default buffer. The whole stream,
  // over 300 KB, exceeds the buffer in one offer.
  for (size_t chunk : {size_t{1000}, size_t{65536}, stream.size()}) {
    SCOPED_TRACE(chunk);
    ChunkReader r;
    r.data = stream;
    r.chunk = chunk;
    FrameReader fr(r);
    for (const auto& want : payloads) {
      auto f = fr.Next();
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(f->Type, FrameRecvPacket);
      ASSERT_TRUE(std::equal(f->Payload.begin(), f->Payload.end(), want.begin(), want.end()));
    }
    EXPECT_FALSE(fr.Buffered());
    auto end = fr.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text(), "EOF");
    // Reads fill the buffer: about one per chunk, not two per frame.
    EXPECT_LE(r.reads, static_cast<int>(stream.size() / std::min(chunk, size_t{65536})) + 4);
  }
}

TEST(Frames, ReadErrors) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    bool failAtEnd;
    std::string want;
  };
  // Each stream stops short: 3 of 5 header bytes, or 2 of 4 announced payload bytes. failAtEnd
  // chooses end of stream or a transport error. Only payload failures get the codec's prefix.
  const Case cases[] = {
      {"stream ends inside the header", {5, 0, 0}, false, "unexpected EOF"},
      {"transport fails inside the header",
       {5, 0, 0},
       true,
       "read tcp 127.0.0.1:1: connection reset by peer"},
      {"stream ends inside the payload",
       {5, 0, 0, 0, 4, 1, 2},
       false,
       "derp: failed to read frame payload: unexpected EOF"},
      {"transport fails inside the payload",
       {5, 0, 0, 0, 4, 1, 2},
       true,
       "derp: failed to read frame payload: read tcp 127.0.0.1:1: connection reset by peer"},
  };
  for (bool buffered : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (buffered ? " buffered" : ""));
      ChunkReader r;
      r.data = c.data;
      r.failAtEnd = c.failAtEnd;
      auto f = FrameSource(r, buffered).Next();
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().text(), c.want);
    }
  }
}

TEST(Frames, WriteErrorIsWrapped) {
  RecordingWriter w;
  w.fail = true;
  auto st = WriteSendPacket(w, kKey44, Bytes("x"));
  ASSERT_FALSE(st.has_value());
  // The codec puts its prefix in front of the transport's own text.
  EXPECT_EQ(st.error().text(), "derp: failed to write frame: write tcp 127.0.0.1:1: broken pipe");
}

TEST(Frames, LargerBufferReturnsToThePool) {
  auto big = borrowFrameBuf(5000);
  const uint8_t* data = big.data();
  releaseFrameBuf(std::move(big));
  // Drain the pool until the large buffer comes back; it serves a large frame without allocating.
  std::vector<std::vector<uint8_t>> held;
  bool found = false;
  for (int i = 0; i < 128 && !found; ++i) {
    auto b = borrowFrameBuf(4000);
    found = b.data() == data;
    // A buffer from the pool or a new one, it must have room for 4000 bytes.
    EXPECT_GE(b.capacity(), 4000u);
    held.push_back(std::move(b));
  }
  EXPECT_TRUE(found);
  for (auto& b : held) releaseFrameBuf(std::move(b));
}

TEST(Frames, KeyIDText) {
  // KeyIDText stops at the first zero byte, so a 5-character key loses its padding and a
  // 44-character key comes back as its first 32 characters.
  EXPECT_EQ(KeyIDText(PeerKeyID("short")), "short");
  EXPECT_EQ(KeyIDText(PeerKeyID(kKey44)), kKey44.substr(0, 32));
}

}  // namespace
}  // namespace vorna::derp
