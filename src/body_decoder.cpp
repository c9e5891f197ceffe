/*
 * Decodes a body, fed in pieces, into one byte string of capped length. feed() sends identity
 * bytes straight to append() and the rest through inflatePiece(), unless checkZlibHeader() rejects
 * a zlib start. Failures go to body_.error, except a bad or missing zlib header, which goes to
 * openError_. Once either is set, feed() refuses more and finish() changes nothing.
 */
#include "body_decoder.h"

#include <zlib.h>

#include "text.h"

namespace collector {

Coding codingOf(std::string_view contentEncoding) {
  if (equalsIgnoringCase(contentEncoding, "gzip")) return Coding::kGzip;
  if (equalsIgnoringCase(contentEncoding, "zlib")) return Coding::kZlib;
  if (equalsIgnoringCase(contentEncoding, "deflate")) return Coding::kDeflate;
  return Coding::kIdentity;
}

void BodyDecoder::InflateEnd::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

BodyDecoder::BodyDecoder(Coding coding, size_t maxBytes) : coding_(coding), maxBytes_(maxBytes) {
  if (coding_ == Coding::kIdentity) return;
  // zlib reads the wrapper from this number: 31 expects a gzip header, 15 a zlib header, -15 raw
  // deflate; each allows a 32 KiB window.
  int windowBits = coding_ == Coding::kGzip ? 16 + 15 : coding_ == Coding::kZlib ? 15 : -15;
  auto stream = std::make_unique<z_stream>();  // zeroed: zlib's own allocator
  if (inflateInit2(stream.get(), windowBits) == Z_OK) {
    // Ownership moves to the deleter that calls inflateEnd only once the stream is set up; after a
    // failed start, plain delete is enough.
    stream_.reset(stream.release());
  } else {
    body_.error = Error{prefix() + "cannot start the decoder"};
  }
}

BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::feed(std::string_view piece) {
  if (body_.error || openError_) return false;
  if (piece.empty()) return true;
  sawInput_ = true;
  if (coding_ == Coding::kIdentity) return append(piece.data(), piece.size());
  if (coding_ == Coding::kZlib && !checkZlibHeader(piece)) return false;
  return inflatePiece(piece);
}

void BodyDecoder::finish(std::optional<Error> transferError) {
  if (body_.error || openError_) return;
  // Tested before transferError, so a transfer that breaks within the header becomes an open
  // error. Without one, zero bytes give "EOF" and one byte "unexpected EOF".
  if (coding_ == Coding::kZlib && zlibHeader_.size() < 2) {
    openError_ = transferError ? *transferError : Error{zlibHeader_.empty() ? "EOF" : "unexpected EOF"};
    return;
  }
  if (transferError) {
    body_.error = std::move(transferError);
    return;
  }
  if (coding_ == Coding::kIdentity || streamEnded_) return;
  if (coding_ == Coding::kGzip && !sawInput_) return;  // an empty gzip body is an empty body
  body_.error = Error{prefix() + "unexpected EOF"};
}

std::string BodyDecoder::prefix() const {
  switch (coding_) {
    case Coding::kGzip:
      return "gzip: ";
    case Coding::kZlib:
      return "zlib: ";
    case Coding::kDeflate:
      return "flate: ";
    case Coding::kIdentity:
      break;
  }
  return "";
}

bool BodyDecoder::append(const char* data, size_t size) {
  // Cannot wrap, since bytes never grows past maxBytes_. With a cap of 10 and 8 held, a piece of 5
  // adds 2 and fails; a piece of 2 fits.
  size_t room = maxBytes_ - body_.bytes.size();
  if (size > room) {
    body_.bytes.append(data, room);
    body_.error = Error{"body exceeds " + std::to_string(maxBytes_) + " bytes"};
    return false;
  }
  body_.bytes.append(data, size);
  return true;
}

// The two header bytes of a zlib stream: deflate method, a window of at
// most 32 KiB, a valid check value and no preset dictionary.
bool BodyDecoder::checkZlibHeader(std::string_view piece) {
  if (zlibHeader_.size() >= 2) return true;
  // The header may arrive split over pieces, so its bytes are copied here; inflate still gets them
  // from the piece itself.
  zlibHeader_.append(piece.substr(0, 2 - zlibHeader_.size()));
  if (zlibHeader_.size() < 2) return true;
  unsigned cmf = static_cast<unsigned char>(zlibHeader_[0]);
  unsigned flg = static_cast<unsigned char>(zlibHeader_[1]);
  // For example 0x78 0x9c passes: method 8, window 7, and 120 * 256 + 156 = 30876 = 31 * 996.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) {
    openError_ = Error{"zlib: invalid header"};
    return false;
  }
  if (flg & 0x20) {
    openError_ = Error{"zlib: invalid dictionary"};
    return false;
  }
  return true;
}

bool BodyDecoder::inflatePiece(std::string_view piece) {
  if (!stream_) return false;
  z_stream& stream = *stream_;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  char out[16384];
  // A full out buffer may leave output waiting inside zlib, so the loop goes on even when the
  // input is used up.
  do {
    if (streamEnded_) {
      // Bytes after the end of a zlib or deflate stream are ignored; after
      // a gzip member another member may follow.
      if (coding_ != Coding::kGzip || stream.avail_in == 0) break;
      inflateReset(&stream);
      streamEnded_ = false;
    }
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sizeof out;
    int rc = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof out - stream.avail_out;
    // Stored before rc is looked at, so bytes decoded ahead of damage are kept.
    if (produced > 0 && !append(out, produced)) return false;
    if (rc == Z_STREAM_END) {
      streamEnded_ = true;
    } else if (rc == Z_BUF_ERROR) {
      break;  // needs more input
    } else if (rc != Z_OK) {
      body_.error = Error{prefix() + (stream.msg != nullptr ? stream.msg : zError(rc))};
      return false;
    }
  } while (stream.avail_in > 0 || stream.avail_out == 0);
  return true;
}

}  // namespace collector
