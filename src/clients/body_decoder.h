// Body decoder: turns a reply body, piece by piece as it arrives, into the
// decoded body, and keeps at most a fixed number of decoded bytes.
//
// Thread safety: a decoder belongs to one transfer, used by one thread at a
// time; decoders share nothing, so any number may run at once.
// REQUIRES: feed() each piece until it returns false, then finish() once,
// then openError() and take().
//
// Codings: gzip (one member after another, as many as come; an empty body
// is an empty body), "zlib" (one zlib stream, whose two header bytes are
// checked before anything is decoded), "deflate" (one raw deflate stream,
// no header) and identity (bytes kept as they come). Bytes after the end of
// a zlib or deflate stream are ignored.
//
// Any error ends the reading, and the bytes decoded before it are kept with
// it: damaged data ("gzip: ", "zlib: " or "flate: " before zlib's text), a
// stream cut short ("gzip: unexpected EOF" and so on), a decoded body over
// the cap ("body exceeds N bytes", the first N bytes kept), or the
// transfer's own error handed to finish(). Only a "zlib" body whose header
// is missing or not valid is an open error instead: there is no body to
// read at all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct z_stream_s;

namespace collector {

// What reading a reply body gave: the bytes read, and the error that ended
// the reading early, if any.
struct BodyRead {
  std::string bytes;
  std::optional<Error> error;
};

enum class Coding { kIdentity, kGzip, kZlib, kDeflate };

// The coding a Content-Encoding value names (letter case not considered);
// anything else, an empty value included, is identity.
Coding codingOf(std::string_view contentEncoding);

class BodyDecoder {
 public:
  BodyDecoder(Coding coding, size_t maxBytes);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the next piece of the body as received. False once the reading
  // has ended with an error: the transfer should stop.
  bool feed(std::string_view piece);

  // The body has ended, cleanly (nullopt) or with the transfer's error.
  void finish(std::optional<Error> transferError);

  // Set when a "zlib" body does not even start with a valid stream header:
  // then there is no body to read, and the fetch fails with this error.
  const std::optional<Error>& openError() const { return openError_; }

  // The decoded bytes and the error that ended them; hands them over.
  BodyRead take() { return std::move(body_); }

 private:
  struct InflateEnd {
    void operator()(z_stream_s* stream) const;
  };

  std::string prefix() const;
  void makeRoom(size_t total);
  bool append(const char* data, size_t size);
  bool checkZlibHeader(std::string_view piece);
  bool inflatePiece(std::string_view piece);
  int inflateIntoBody(z_stream_s& stream);
  int inflateProbe(z_stream_s& stream);

  const Coding coding_;
  const size_t maxBytes_;
  std::unique_ptr<z_stream_s, InflateEnd> stream_;  // null for identity or when it could not start
  bool streamEnded_ = false;
  bool sawInput_ = false;
  std::string zlibHeader_;
  BodyRead body_;
  std::optional<Error> openError_;
};

}  // namespace collector
