/*
 * Wraps a raw response body in a reader that inflates gzip as the caller reads. Each read refills
 * a 64 KiB input buffer from the raw body when it is empty, inflates into the caller's buffer, and
 * returns as soon as any bytes come out. After a member's end the stream is reset for the next
 * one, and the first error is kept and returned by every later read.
 */
#include "net/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace tovin {
namespace {

// A gzip body inflated as it is read; members written one after another form one body.
class GzipBody : public ResponseBody {
 public:
  explicit GzipBody(std::unique_ptr<ResponseBody> raw) : raw_(std::move(raw)) {
    // 16 + MAX_WBITS makes zlib expect gzip's header and trailer. A failed start leaves inflating_
    // false, so the destructor skips inflateEnd.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
      failed_ = Error("gzip: cannot start decoding (out of memory)");
    } else {
      inflating_ = true;
    }
  }
  ~GzipBody() override {
    if (inflating_) inflateEnd(&z_);
  }

  Result<size_t> read(char* out, size_t size) override {
    if (failed_) return *failed_;
    if (size == 0) return size_t{0};
    for (;;) {
      if (z_.avail_in == 0 && !rawEnded_) {
        auto n = raw_->read(in_, sizeof in_);
        if (!n.ok()) return fail(n.error());
        if (*n == 0) {
          rawEnded_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_);
          z_.avail_in = static_cast<uInt>(*n);
          sawInput_ = true;
        }
      }
      if (z_.avail_in == 0 && rawEnded_) {
        // An empty body is an empty body; one that ends inside a member is cut.
        if (!sawInput_ || memberEnded_) return size_t{0};
        return fail(Error(ErrorKind::Network, "unexpected EOF"));
      }
      // Only raw bytes after Z_STREAM_END reach this point; inflateReset starts the next member
      // with the same settings.
      if (memberEnded_) {
        if (inflateReset(&z_) != Z_OK) return fail(Error("gzip: invalid data"));
        memberEnded_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out);
      // avail_out is a uInt, so one call writes at most 1 GiB: a 3 GiB request yields at most 1
      // GiB.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = std::min<size_t>(size, 1u << 30) - z_.avail_out;
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(Error(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data")));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    return e;
  }

  std::unique_ptr<ResponseBody> raw_;
  z_stream z_{};
  char in_[65536];
  bool inflating_ = false, rawEnded_ = false, sawInput_ = false, memberEnded_ = false;
  std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<ResponseBody> gunzipBody(std::unique_ptr<ResponseBody> raw) {
  return std::make_unique<GzipBody>(std::move(raw));
}

}  // namespace tovin
