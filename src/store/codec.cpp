#include "store/codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "base/free_with.h"

namespace tovin::store {

namespace {

// One context a thread, kept: making one costs more than a small chunk's decoding.
ZSTD_CCtx* compressContext() {
  thread_local std::unique_ptr<ZSTD_CCtx, FreeWith<ZSTD_freeCCtx>> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* decompressContext() {
  thread_local std::unique_ptr<ZSTD_DCtx, FreeWith<ZSTD_freeDCtx>> ctx(ZSTD_createDCtx());
  return ctx.get();
}

Error mismatch(const ChunkRef& ref, const std::string& why) {
  return Error("the chunk " + ref.digest.hex() + " does not match its name: " + why);
}

}  // namespace

Result<std::string> compressChunk(std::string_view plain) {
  ZSTD_CCtx* ctx = compressContext();
  if (ctx == nullptr) return Error("zstd: out of memory");
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  const size_t size = ZSTD_compressCCtx(ctx, frame.data(), frame.size(), plain.data(), plain.size(),
                                        kCompressionLevel);
  if (ZSTD_isError(size)) return Error(std::string("zstd: ") + ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

size_t maxFrameSize(uint32_t plainSize) {
  return ZSTD_compressBound(plainSize);
}

Status decompressChunk(std::string_view frame, const ChunkRef& ref, std::string& out) {
  out.clear();
  if (ref.size == 0 || ref.size > kMaxChunkSize) {
    return mismatch(ref, "its size " + std::to_string(ref.size) + " is out of bounds");
  }
  if (frame.size() > maxFrameSize(ref.size)) {
    return mismatch(ref, "its frame of " + std::to_string(frame.size()) +
                             " bytes is larger than any frame of " + std::to_string(ref.size) +
                             " bytes");
  }
  // One frame exactly: a second one (or a skippable one) would otherwise be decoded too.
  const size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameSize) || frameSize != frame.size()) {
    return mismatch(ref, "it is not one zstd frame");
  }
  ZSTD_DCtx* ctx = decompressContext();
  if (ctx == nullptr) return Error("zstd: out of memory");
  // Decoding in one step into a buffer of the expected size: zstd keeps no window of its
  // own, and a frame that would produce more stops with an error at the buffer's end.
  out.resize(ref.size);
  const size_t size = ZSTD_decompressDCtx(ctx, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(size)) {
    out.clear();
    if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) {
      return mismatch(ref, "it holds more than " + std::to_string(ref.size) + " bytes");
    }
    return mismatch(ref, std::string("zstd: ") + ZSTD_getErrorName(size));
  }
  if (size != ref.size) {
    out.clear();
    return mismatch(ref,
                    "it holds " + std::to_string(size) + " bytes, not " + std::to_string(ref.size));
  }
  auto digest = sha256Of(out);
  if (!digest.ok()) {
    out.clear();
    return digest.error();
  }
  if (*digest != ref.digest) {
    out.clear();
    return mismatch(ref, "its bytes have SHA-256 " + digest->hex());
  }
  return OkStatus();
}

}  // namespace tovin::store
