// Fuzz target: content decoding with the body cap (BodyDecoder,
// body_decoder.h).
//
// Input: byte 0 chooses the coding (identity, gzip, zlib, deflate: its
// value modulo 4), byte 1 the cap (64 bytes times its value, so 0 to
// 16,320), byte 2 whether the transfer ends with an error of its own
// (odd) or cleanly, byte 3 the seed of the piece sizes; the rest is the
// body as received.
// Holds:
//  - decoding never keeps more than the cap;
//  - the body fed whole and the body fed in random pieces (empty ones
//    among them) give the same bytes, the same error and the same open
//    error;
//  - identity keeps a prefix of the body, all of it unless over the cap;
//  - a body that decoded without an error, encoded again by zlib in its
//    coding, decodes to the same bytes.

#include <zlib.h>

#include <optional>
#include <string>

#include "clients/body_decoder.h"
#include "fuzz_check.h"

namespace collector::fuzz {
namespace {

constexpr Coding kCodings[] = {Coding::kIdentity, Coding::kGzip, Coding::kZlib, Coding::kDeflate};

struct Decoded {
  BodyRead read;
  std::optional<Error> openError;
};

std::optional<std::string> messageOf(const std::optional<Error>& error) {
  if (!error) return std::nullopt;
  return error->message;
}

bool same(const Decoded& a, const Decoded& b) {
  return a.read.bytes == b.read.bytes && messageOf(a.read.error) == messageOf(b.read.error) &&
         messageOf(a.openError) == messageOf(b.openError);
}

// Feeds `body` in pieces of 0 to 63 bytes drawn from `seed`, or whole when
// `seed` is empty, until the decoder asks to stop; then finishes.
Decoded decode(Coding coding, size_t cap, std::string_view body, std::optional<uint32_t> seed,
               const std::optional<Error>& transferError) {
  BodyDecoder decoder(coding, cap);
  bool going = true;
  if (!seed) {
    decoder.feed(body);
  } else {
    uint32_t state = *seed * 2654435761u + 1;
    while (going && !body.empty()) {
      state = state * 1103515245u + 12345u;
      const size_t length = std::min<size_t>((state >> 16) % 64, body.size());
      going = decoder.feed(body.substr(0, length));
      body.remove_prefix(length);
    }
  }
  decoder.finish(transferError);
  Decoded out;
  out.openError = decoder.openError();
  out.read = decoder.take();
  return out;
}

// `bytes` encoded again by zlib in `coding`.
std::string encode(Coding coding, const std::string& bytes) {
  const int windowBits = coding == Coding::kGzip ? 16 + 15 : coding == Coding::kZlib ? 15 : -15;
  z_stream stream{};
  FUZZ_CHECK(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  std::string_view input = fuzz::bytesOf(data, size);
  const Coding coding = fuzz::kCodings[fuzz::takeByte(input) % 4];
  const size_t cap = size_t{fuzz::takeByte(input)} * 64;
  const std::optional<Error> transferError =
      fuzz::takeByte(input) % 2 == 1 ? std::optional<Error>(Error{"transfer closed"}) : std::nullopt;
  const uint32_t seed = fuzz::takeByte(input);
  const std::string_view body = input;

  const fuzz::Decoded whole = fuzz::decode(coding, cap, body, std::nullopt, transferError);
  const fuzz::Decoded pieces = fuzz::decode(coding, cap, body, seed, transferError);
  FUZZ_CHECK(whole.read.bytes.size() <= cap);
  FUZZ_CHECK(pieces.read.bytes.size() <= cap);
  FUZZ_CHECK(fuzz::same(whole, pieces));

  if (coding == Coding::kIdentity) {
    FUZZ_CHECK(body.substr(0, whole.read.bytes.size()) == whole.read.bytes);
    FUZZ_CHECK(whole.read.bytes.size() == body.size() || whole.read.error.has_value());
    return 0;
  }
  if (whole.read.error || whole.openError) return 0;
  const fuzz::Decoded again = fuzz::decode(coding, cap, fuzz::encode(coding, whole.read.bytes), std::nullopt, {});
  FUZZ_CHECK(!again.read.error && !again.openError);
  FUZZ_CHECK(again.read.bytes == whole.read.bytes);
  return 0;
}
