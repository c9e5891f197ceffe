/*
 * Drives a BodyDecoder through complete transfers and checks the three ways a body can end:
 * decoded bytes alone, bytes with an error beside them, or an open error with no body. Most tests
 * are tables whose rows go through decode(), which keeps the order feed(), finish(), openError(),
 * take() and returns the outcome as a Decoded. Small inputs run whole and byte by byte, so that
 * state carried between feed() calls is tested at each split.
 */
#include "clients/body_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/http_server.h"

namespace collector {
namespace {

using testing::gzipBytes;
using testing::rawDeflateBytes;
using testing::zlibBytes;

// Far above the largest body fed under this default (3 MiB and 7 bytes), so only tests that pass a
// smaller cap meet the limit.
constexpr size_t kCap = 32u << 20;

// A page text longer than the decoder's 16 KiB output buffer, with bytes
// that are neither ASCII nor UTF-8, and NULs.
std::string pageText() {
  std::string text;
  // A line is 31 bytes plus the digits of i, 33,890 bytes in total, which fills two 16 KiB buffers
  // and starts a third. The NUL is added as a char because a NUL inside a literal would end the
  // appended text there.
  for (int i = 0; i < 1000; ++i) text += "draw 170807050: 1 2 3 4 5 \xD6\xD0\xFF" + std::to_string(i) + '\0' + "\n";
  return text;
}

// Whole input at once (0), or pieces of this many bytes.
constexpr size_t kWhole = 0;
const std::initializer_list<size_t> kPieceSizes = {kWhole, 1};

// body.error comes beside the bytes decoded before it; openError means there is no body, and the
// tests then expect empty bytes and no body.error.
struct Decoded {
  BodyRead body;
  std::optional<Error> openError;
  bool refused = false;  // feed() returned false: the transfer would stop
};

// Runs one body through a decoder as a transfer does: feeds it piece by
// piece until the decoder refuses, then finishes with the transfer's error.
Decoded decode(Coding coding, std::string_view input, size_t pieceSize, size_t cap = kCap,
               std::optional<Error> transferError = std::nullopt) {
  BodyDecoder decoder(coding, cap);
  // With kWhole one step spans the input. Otherwise substr() clips the last piece: 2500 bytes in
  // steps of 1000 give 1000, 1000 and 500. Empty input never enters the loop, so finish() alone
  // decides its outcome.
  const size_t step = pieceSize == kWhole ? std::max<size_t>(input.size(), 1) : pieceSize;
  Decoded decoded;
  for (size_t at = 0; at < input.size() && !decoded.refused; at += step) {
    decoded.refused = !decoder.feed(input.substr(at, step));
  }
  // Has to come before the results are read: a stream cut short is accepted while it is fed, and
  // its error appears only once the decoder learns that no more input comes.
  decoder.finish(std::move(transferError));
  decoded.openError = decoder.openError();
  decoded.body = decoder.take();
  return decoded;
}

// fromEnd counts from 1, the last byte, and must not exceed the size. A gzip trailer is four CRC
// bytes and then four length bytes, so 6 hits the CRC and 1 the length; a zlib stream ends in its
// four-byte checksum.
std::string withFlippedByte(std::string bytes, size_t fromEnd) {
  bytes[bytes.size() - fromEnd] ^= 0x55;
  return bytes;
}

// Matching ignores case but takes the value as a whole: a list such as "gzip, deflate" or the
// alias "x-gzip" falls to kIdentity, which passes bodies through undecoded.
TEST(CodingOf, NamesTheThreeCompressedCodings) {
  const struct {
    const char* contentEncoding;
    Coding coding;
  } cases[] = {
      {"gzip", Coding::kGzip},
      {"GZip", Coding::kGzip},
      {"zlib", Coding::kZlib},
      {"ZLIB", Coding::kZlib},
      {"deflate", Coding::kDeflate},
      {"Deflate", Coding::kDeflate},
      {"", Coding::kIdentity},
      {"identity", Coding::kIdentity},
      {"br", Coding::kIdentity},
      {"x-gzip", Coding::kIdentity},
      {"gzip, deflate", Coding::kIdentity},
  };
  for (const auto& c : cases) EXPECT_EQ(codingOf(c.contentEncoding), c.coding) << c.contentEncoding;
}

// The codings differ in what may follow the first stream: a further gzip member is decoded and
// appended, while bytes after a zlib or raw deflate stream are ignored without a refusal. An empty
// gzip body is valid, unlike an empty zlib body.
TEST(BodyDecoder, DecodesEachCodingWholeAndByteByByte) {
  const std::string text = pageText();
  const struct {
    const char* name;
    Coding coding;
    std::string input;
    std::string expected;
  } cases[] = {
      {"identity", Coding::kIdentity, text, text},
      {"identity empty", Coding::kIdentity, "", ""},
      {"gzip", Coding::kGzip, gzipBytes(text), text},
      {"gzip two members", Coding::kGzip, gzipBytes(text) + gzipBytes("tail"), text + "tail"},
      {"gzip empty body", Coding::kGzip, "", ""},
      {"gzip of nothing", Coding::kGzip, gzipBytes(""), ""},
      {"zlib", Coding::kZlib, zlibBytes(text), text},
      {"zlib, bytes after the stream", Coding::kZlib, zlibBytes(text) + "trailing junk", text},
      {"deflate", Coding::kDeflate, rawDeflateBytes(text), text},
      {"deflate, bytes after the stream", Coding::kDeflate, rawDeflateBytes(text) + gzipBytes("x"), text},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Decoded decoded = decode(c.coding, c.input, pieceSize);
      EXPECT_FALSE(decoded.refused);
      EXPECT_FALSE(decoded.openError);
      EXPECT_FALSE(decoded.body.error) << decoded.body.error->message;
      EXPECT_EQ(decoded.body.bytes, c.expected);
    }
  }
}

// The cap counts decoded bytes, not input, and runs on across gzip members: 1000 bytes from the
// first and 1 from the second are over.
TEST(BodyDecoder, DecodedBodyIsCappedAtTheLimit) {
  const std::string atCap(1000, 'x');
  const std::string overCap(1001, 'x');
  const struct {
    const char* name;
    Coding coding;
    std::string input;
    bool over;
  } cases[] = {
      {"identity, exactly the cap", Coding::kIdentity, atCap, false},
      {"identity, one over", Coding::kIdentity, overCap, true},
      {"gzip, exactly the cap", Coding::kGzip, gzipBytes(atCap), false},
      {"gzip, one over", Coding::kGzip, gzipBytes(overCap), true},
      {"gzip, two members one over", Coding::kGzip, gzipBytes(atCap) + gzipBytes("x"), true},
      {"zlib, exactly the cap", Coding::kZlib, zlibBytes(atCap), false},
      {"zlib, one over", Coding::kZlib, zlibBytes(overCap), true},
      {"deflate, exactly the cap", Coding::kDeflate, rawDeflateBytes(atCap), false},
      {"deflate, one over", Coding::kDeflate, rawDeflateBytes(overCap), true},
      {"gzip bomb", Coding::kGzip, gzipBytes(std::string(8u << 20, '\0')), true},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Decoded decoded = decode(c.coding, c.input, pieceSize, 1000);
      // Holds for both kinds of row, since an oversized body keeps its first 1000 bytes. The
      // refusal tells them apart, and it must come from feed() for the transfer to stop early.
      EXPECT_EQ(decoded.body.bytes.size(), 1000u);
      EXPECT_EQ(decoded.refused, c.over);
      EXPECT_FALSE(decoded.openError);
      if (c.over) {
        ASSERT_TRUE(decoded.body.error);
        EXPECT_EQ(decoded.body.error->message, "body exceeds 1000 bytes");
      } else {
        EXPECT_FALSE(decoded.body.error) << decoded.body.error->message;
      }
    }
  }
}

// Numbered lines, so that a byte moved, lost or doubled anywhere shows.
std::string numberedLines(size_t size) {
  std::string text;
  text.reserve(size + 16);
  // The last line may overshoot, hence the cut: size 5 builds 0, 1 and 2 with their newlines, 6
  // bytes, and drops the final newline. A shorter result is thus a prefix of a longer one.
  for (size_t line = 0; text.size() < size; ++line) text += std::to_string(line) + '\n';
  text.resize(size);
  return text;
}

// The room grows by doubling, then moves once to room for the whole cap; a
// full room is moved only when another byte comes. Sizes at each of those
// edges, fed as libcurl hands them over and in odd pieces.
TEST(BodyDecoder, BodiesAtTheEdgesOfItsRoomComeOutWhole) {
  constexpr size_t kLarge = 256u << 10;
  const size_t sizes[] = {16383, 16384, 16385, kLarge - 1, kLarge, kLarge + 1, (3u << 20) + 7};
  const Coding codings[] = {Coding::kIdentity, Coding::kGzip, Coding::kZlib, Coding::kDeflate};
  for (size_t size : sizes) {
    const std::string text = numberedLines(size);
    for (Coding coding : codings) {
      const std::string input = coding == Coding::kGzip      ? gzipBytes(text)
                                : coding == Coding::kZlib    ? zlibBytes(text)
                                : coding == Coding::kDeflate ? rawDeflateBytes(text)
                                                             : text;
      // 1000 does not divide 16384, so uncompressed pieces straddle the edge: sixteen reach 16,000
      // bytes and the seventeenth crosses 16,384.
      for (size_t pieceSize : {size_t{16384}, size_t{1000}}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", coding " + std::to_string(static_cast<int>(coding)) +
                     ", pieces of " + std::to_string(pieceSize));
        Decoded decoded = decode(coding, input, pieceSize);
        EXPECT_FALSE(decoded.body.error) << decoded.body.error->message;
        EXPECT_TRUE(decoded.body.bytes == text);
      }
    }
  }
}

// A cap past the size where the room moves to its final place: a body of
// exactly the cap is whole, one more byte is refused.
TEST(BodyDecoder, LargeCapIsExactWhateverTheRoom) {
  constexpr size_t kLargeCap = 1u << 20;
  const std::string atCap = numberedLines(kLargeCap);
  const std::string overCap = numberedLines(kLargeCap + 1);
  for (const auto& [text, over] : {std::pair{&atCap, false}, std::pair{&overCap, true}}) {
    for (Coding coding : {Coding::kIdentity, Coding::kGzip, Coding::kDeflate}) {
      // A coding without a branch here gets plain text, so kZlib would need its own branch before
      // joining the list above.
      const std::string input = coding == Coding::kGzip      ? gzipBytes(*text)
                                : coding == Coding::kDeflate ? rawDeflateBytes(*text)
                                                             : *text;
      SCOPED_TRACE(std::string(over ? "one over" : "exactly") + ", coding " + std::to_string(static_cast<int>(coding)));
      Decoded decoded = decode(coding, input, 16384, kLargeCap);
      EXPECT_EQ(decoded.refused, over);
      // Holds for the oversized text too: overCap begins with the bytes of atCap, and only its
      // last byte is refused.
      EXPECT_TRUE(decoded.body.bytes == atCap);
      EXPECT_EQ(decoded.body.error.has_value(), over);
    }
  }
}

// Missing input is noticed only by finish(), so the cut rows expect no refusal, while a wrong
// header, checksum or length makes feed() return false. In the last row the low three bits of the
// zlib byte 0x78 are zero, which raw deflate reads as a stored block, whose length check then
// fails.
TEST(BodyDecoder, ReadErrorKeepsTheBytesDecodedBeforeIt) {
  const std::string text = pageText();
  const std::string gzipped = gzipBytes(text);
  const std::string zlibbed = zlibBytes(text);
  const std::string deflated = rawDeflateBytes(text);
  const struct {
    const char* name;
    Coding coding;
    std::string input;
    const char* error;
    size_t atLeast;  // bytes kept, a prefix of the text
    bool refused;    // found while fed, not only at the end
  } cases[] = {
      {"gzip cut short", Coding::kGzip, gzipped.substr(0, gzipped.size() / 2), "gzip: unexpected EOF", 1, false},
      {"gzip header only", Coding::kGzip, gzipped.substr(0, 10), "gzip: unexpected EOF", 0, false},
      {"zlib cut short", Coding::kZlib, zlibbed.substr(0, zlibbed.size() / 2), "zlib: unexpected EOF", 1, false},
      {"zlib header only", Coding::kZlib, zlibbed.substr(0, 2), "zlib: unexpected EOF", 0, false},
      {"deflate cut short", Coding::kDeflate, deflated.substr(0, deflated.size() / 2), "flate: unexpected EOF", 1,
       false},
      {"gzip bad check value", Coding::kGzip, withFlippedByte(gzipped, 6), "gzip: incorrect data check", text.size(),
       true},
      {"gzip bad length", Coding::kGzip, withFlippedByte(gzipped, 1), "gzip: incorrect length check", text.size(),
       true},
      {"zlib bad check value", Coding::kZlib, withFlippedByte(zlibbed, 1), "zlib: incorrect data check", text.size(),
       true},
      {"not gzip at all", Coding::kGzip, text, "gzip: incorrect header check", 0, true},
      {"second gzip member damaged", Coding::kGzip, gzipped + std::string("\x1f\x8b\x09\x00", 4),
       "gzip: unknown compression method", text.size(), true},
      {"zlib stream declared deflate", Coding::kDeflate, zlibbed, "flate: invalid stored block lengths", 0, true},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Decoded decoded = decode(c.coding, c.input, pieceSize);
      EXPECT_FALSE(decoded.openError);
      EXPECT_EQ(decoded.refused, c.refused);
      ASSERT_TRUE(decoded.body.error);
      EXPECT_EQ(decoded.body.error->message, c.error);
      EXPECT_TRUE(text.starts_with(decoded.body.bytes));
      EXPECT_GE(decoded.body.bytes.size(), c.atLeast);
    }
  }
}

// A "zlib" body must start with a valid two-byte stream header; without
// one there is no body at all, and the fetch itself fails.
TEST(BodyDecoder, ZlibWithoutAValidHeaderCannotBeOpened) {
  // Read as a big-endian number, a zlib header must be a multiple of 31. "he" is 26,725, which
  // leaves 3. 0x8898 is 34,968, or 31 times 1128, so it fails only for its 64 KiB window. 0x78BB
  // passes as well, but has the dictionary bit set.
  const struct {
    const char* name;
    std::string input;
    // While the header is incomplete, a transfer error takes the place of the "unexpected EOF"
    // reported without one.
    std::optional<Error> transferError;
    const char* openError;
  } cases[] = {
      {"gzip bytes", gzipBytes("hello"), std::nullopt, "zlib: invalid header"},
      {"plain text", "hello", std::nullopt, "zlib: invalid header"},
      {"window over 32 KiB", std::string("\x88\x98", 2) + rawDeflateBytes("hello"), std::nullopt,
       "zlib: invalid header"},
      {"preset dictionary", std::string("\x78\xbb\x00\x00\x00\x01", 6), std::nullopt, "zlib: invalid dictionary"},
      {"empty body", "", std::nullopt, "EOF"},
      {"one byte", "\x78", std::nullopt, "unexpected EOF"},
      {"one byte, then the transfer failed", "\x78", Error{"Recv failure: Connection reset by peer"},
       "Recv failure: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Decoded decoded = decode(Coding::kZlib, c.input, pieceSize, kCap, c.transferError);
      ASSERT_TRUE(decoded.openError);
      EXPECT_EQ(decoded.openError->message, c.openError);
      EXPECT_EQ(decoded.body.bytes, "");
      EXPECT_FALSE(decoded.body.error);
    }
  }
}

// The transfer's error replaces the end-of-input error a cut stream would otherwise give, and is
// reported even when the gzip stream itself is complete.
TEST(BodyDecoder, TransferErrorKeepsTheBytesDecodedSoFar) {
  const std::string text = pageText();
  const std::string gzipped = gzipBytes(text);
  // Must outlive the table, whose rows point into its message. decode() takes its error by value,
  // so the move inside it leaves this one intact.
  const Error reset{"Recv failure: Connection reset by peer"};
  const struct {
    const char* name;
    Coding coding;
    std::string input;
    size_t cap;
    size_t atLeast;  // bytes kept, a prefix of the text
    const char* error;
  } cases[] = {
      {"identity", Coding::kIdentity, text.substr(0, 5000), kCap, 5000, reset.message.c_str()},
      {"gzip cut short", Coding::kGzip, gzipped.substr(0, gzipped.size() / 2), kCap, 1, reset.message.c_str()},
      {"zlib cut short", Coding::kZlib, zlibBytes(text).substr(0, 100), kCap, 1, reset.message.c_str()},
      {"gzip whole", Coding::kGzip, gzipped, kCap, text.size(), reset.message.c_str()},
      // The decoder's own error came first and stays.
      {"over the cap first", Coding::kIdentity, text, 1000, 1000, "body exceeds 1000 bytes"},
      {"damaged first", Coding::kGzip, withFlippedByte(gzipped, 6), kCap, text.size(), "gzip: incorrect data check"},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Decoded decoded = decode(c.coding, c.input, pieceSize, c.cap, reset);
      EXPECT_FALSE(decoded.openError);
      ASSERT_TRUE(decoded.body.error);
      EXPECT_EQ(decoded.body.error->message, c.error);
      EXPECT_TRUE(text.starts_with(decoded.body.bytes));
      EXPECT_GE(decoded.body.bytes.size(), c.atLeast);
    }
  }
}

TEST(BodyDecoder, RefusesEveryPieceAfterAnError) {
  BodyDecoder decoder(Coding::kIdentity, 3);
  EXPECT_TRUE(decoder.feed("ab"));
  // Under a cap of 3, 'c' still fits and 'd' does not, so the piece is kept in part and refused.
  // decode() stops at the first refusal, hence the direct calls.
  EXPECT_FALSE(decoder.feed("cd"));
  // A refusal is final: this piece adds nothing, and the first error stays.
  EXPECT_FALSE(decoder.feed("ef"));
  decoder.finish(std::nullopt);
  BodyRead body = decoder.take();
  EXPECT_EQ(body.bytes, "abc");
  ASSERT_TRUE(body.error);
  EXPECT_EQ(body.error->message, "body exceeds 3 bytes");
}

}  // namespace
}  // namespace collector
