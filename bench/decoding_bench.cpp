// Body decoding: the body decoder on gzip, zlib and raw deflate bodies of
// 1 MiB and 32 MiB (decoded), fed in the 16 KiB pieces libcurl hands
// over, against zlib's own inflate of the whole body in one call into a
// buffer allocated beforehand. Throughput counts decoded bytes.
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "clients/body_decoder.h"
#include "ratio.h"
#include "samples.h"
#include "testkit/http_server.h"

namespace collector::bench {
namespace {

constexpr size_t kPiece = 16384;  // CURL_MAX_WRITE_SIZE
// As large as the biggest body main registers, 33554432 bytes; the two sizes belong together.
constexpr size_t kCap = 32u << 20;
constexpr double kTarget = 0.9;

struct EncodedBody {
  std::string encoded;
  size_t decodedSize = 0;
};

// 15 is zlib's largest window, 32 KiB. Adding 16 makes inflate expect a gzip wrapper, and a
// negative value means raw deflate with no header or checksum.
int windowBits(Coding coding) { return coding == Coding::kGzip ? 16 + 15 : coding == Coding::kZlib ? 15 : -15; }

// A page of real markup (the PK10 home page, GBK) repeated to `size`.
std::string plainBody(size_t size) {
  const std::string page = sandboxPage("pk10_official").body;
  std::string text;
  text.reserve(size);
  while (text.size() + page.size() <= size) text += page;
  // Fills up to exactly `size`: a 300-byte page and a size of 1000 give three copies and then 100
  // bytes. The cut may split a GBK character, which doesn't matter to compression.
  text += page.substr(0, size - text.size());
  return text;
}

// Builds a new decoder on every call, so its set-up and tear-down count in the measured time. An
// error gives 0, which the caller's size check rejects.
size_t daemonDecode(Coding coding, const std::string& encoded) {
  BodyDecoder decoder(coding, kCap);
  // substr shortens the last piece: 40000 encoded bytes are fed as 16384, 16384 and 7232.
  for (size_t at = 0; at < encoded.size(); at += kPiece) {
    if (!decoder.feed(std::string_view(encoded).substr(at, kPiece))) break;
  }
  decoder.finish(std::nullopt);
  BodyRead read = decoder.take();
  return read.error ? 0 : read.bytes.size();
}

size_t limitDecode(Coding coding, const std::string& encoded, std::vector<unsigned char>& out) {
  // Zeroed allocator hooks make zlib use its default allocation functions.
  z_stream stream{};
  if (inflateInit2(&stream, windowBits(coding)) != Z_OK) return 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  stream.avail_in = static_cast<uInt>(encoded.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // With the whole input and enough room for the output, one call can finish the stream. Anything
  // but Z_STREAM_END counts as failure, even if some bytes came out.
  const int rc = inflate(&stream, Z_FINISH);
  const size_t produced = out.size() - stream.avail_out;
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? produced : 0;
}

void registerCase(const char* codingName, Coding coding, size_t size) {
  const std::string plain = plainBody(size);
  // Shared by both lambdas, which outlive this call; the plain text is dropped once its size is
  // noted.
  auto body = std::make_shared<EncodedBody>();
  body->decodedSize = plain.size();
  body->encoded = coding == Coding::kGzip   ? testing::gzipBytes(plain)
                  : coding == Coding::kZlib ? testing::zlibBytes(plain)
                                            : testing::rawDeflateBytes(plain);
  const std::string name = std::string(codingName) + "/" + std::to_string(size >> 20) + "MiB";
  registerPair(
      "decode", name, Figure::kBytesPerSecond, kTarget,
      [coding, body](benchmark::State& state) {
        // Checked once before the timed loop, so a decoder that fails early can't pass for a fast
        // one.
        if (daemonDecode(coding, body->encoded) != body->decodedSize) {
          state.SkipWithError("the decoder did not give the whole body");
          return;
        }
        for (auto _ : state) benchmark::DoNotOptimize(daemonDecode(coding, body->encoded));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->decodedSize));
      },
      [coding, body](benchmark::State& state) {
        // Allocated outside the timed loop, and its pages are already touched by the check below,
        // so the loop measures inflate without the cost of a growing buffer.
        std::vector<unsigned char> out(body->decodedSize);
        if (limitDecode(coding, body->encoded, out) != body->decodedSize) {
          state.SkipWithError("inflate did not give the whole body");
          return;
        }
        for (auto _ : state) benchmark::DoNotOptimize(limitDecode(coding, body->encoded, out));
        // Counts decoded bytes, as the daemon's side does; encoded sizes would make throughput
        // depend on the compression ratio.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->decodedSize));
      });
}

}  // namespace
}  // namespace collector::bench

int main(int argc, char** argv) {
  using collector::Coding;
  collector::setUpAllocator();  // the daemon's allocator, as start-up sets it
  for (size_t size : {size_t{1} << 20, size_t{32} << 20}) {
    collector::bench::registerCase("gzip", Coding::kGzip, size);
    collector::bench::registerCase("zlib", Coding::kZlib, size);
    collector::bench::registerCase("deflate", Coding::kDeflate, size);
  }
  return collector::bench::runAll(argc, argv);
}
