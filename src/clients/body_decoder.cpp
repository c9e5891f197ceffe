#include "clients/body_decoder.h"

#include <zlib.h>

#include <algorithm>

#include "base/large_buffer.h"
#include "base/text.h"

namespace collector {
namespace {

// The first room a body gets; it doubles while it is smaller than a large
// buffer. A body that outgrows that gets room for the whole cap at once, in
// huge pages (see large_buffer.h): only the bytes written take memory, and
// the big body is never copied again.
constexpr size_t kFirstRoom = 16384;

}  // namespace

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
  int windowBits = coding_ == Coding::kGzip ? 16 + 15 : coding_ == Coding::kZlib ? 15 : -15;
  auto stream = std::make_unique<z_stream>();  // zeroed: zlib's own allocator
  if (inflateInit2(stream.get(), windowBits) == Z_OK) {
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

void BodyDecoder::makeRoom(size_t total) {
  std::string& out = body_.bytes;
  if (total <= out.capacity()) return;
  const size_t doubled = std::max({total, out.capacity() * 2, kFirstRoom});
  if (doubled < kLargeBuffer || maxBytes_ < kLargeBuffer) {
    out.reserve(std::min(doubled, maxBytes_));
    return;
  }
  std::string room = largeBuffer(maxBytes_);
  room.append(out);
  out.swap(room);
}

bool BodyDecoder::append(const char* data, size_t size) {
  size_t room = maxBytes_ - body_.bytes.size();
  if (size > room) {
    body_.bytes.append(data, room);
    body_.error = Error{"body exceeds " + std::to_string(maxBytes_) + " bytes"};
    return false;
  }
  makeRoom(body_.bytes.size() + size);
  body_.bytes.append(data, size);
  return true;
}

// The two header bytes of a zlib stream: deflate method, a window of at
// most 32 KiB, a valid check value and no preset dictionary.
bool BodyDecoder::checkZlibHeader(std::string_view piece) {
  if (zlibHeader_.size() >= 2) return true;
  zlibHeader_.append(piece.substr(0, 2 - zlibHeader_.size()));
  if (zlibHeader_.size() < 2) return true;
  unsigned cmf = static_cast<unsigned char>(zlibHeader_[0]);
  unsigned flg = static_cast<unsigned char>(zlibHeader_[1]);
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

// Inflates straight into the body's spare room: no bounce buffer to copy
// out of. At the cap, one more byte of output is asked for, to tell a body
// of exactly the cap from a longer one.
bool BodyDecoder::inflatePiece(std::string_view piece) {
  if (!stream_) return false;
  z_stream& stream = *stream_;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  for (;;) {
    if (streamEnded_) {
      // Bytes after the end of a zlib or deflate stream are ignored; after
      // a gzip member another member may follow.
      if (coding_ != Coding::kGzip || stream.avail_in == 0) return true;
      inflateReset(&stream);
      streamEnded_ = false;
    }
    const int rc = body_.bytes.size() < maxBytes_ ? inflateIntoBody(stream) : inflateProbe(stream);
    if (body_.error) return false;
    if (rc == Z_STREAM_END) {
      streamEnded_ = true;
    } else if (rc == Z_BUF_ERROR) {
      return true;  // needs more input
    } else if (rc != Z_OK) {
      body_.error = Error{prefix() + (stream.msg != nullptr ? stream.msg : zError(rc))};
      return false;
    } else if (stream.avail_in == 0 && stream.avail_out > 0) {
      return true;  // everything given is decoded
    }
  }
}

int BodyDecoder::inflateIntoBody(z_stream& stream) {
  std::string& out = body_.bytes;
  if (out.size() == out.capacity()) {
    // The room is full. One byte first: a body that ends right at the end
    // of its room is not moved to a bigger one for nothing.
    unsigned char next;
    stream.next_out = &next;
    stream.avail_out = 1;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (stream.avail_out == 0) {
      makeRoom(out.size() + 1);
      out.push_back(static_cast<char>(next));
    }
    return rc;
  }
  const size_t before = out.size();
  const size_t room = std::min(out.capacity(), maxBytes_) - before;
  int rc = Z_OK;
  out.resize_and_overwrite(before + room, [&](char* data, size_t) {
    stream.next_out = reinterpret_cast<Bytef*>(data + before);
    stream.avail_out = static_cast<uInt>(room);
    rc = inflate(&stream, Z_NO_FLUSH);
    return before + room - stream.avail_out;
  });
  return rc;
}

int BodyDecoder::inflateProbe(z_stream& stream) {
  unsigned char probe;
  stream.next_out = &probe;
  stream.avail_out = 1;
  const int rc = inflate(&stream, Z_NO_FLUSH);
  if (stream.avail_out == 0) body_.error = Error{"body exceeds " + std::to_string(maxBytes_) + " bytes"};
  return rc;
}

}  // namespace collector
