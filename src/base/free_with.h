// The deleter of a C library's handle, for std::unique_ptr:
//   std::unique_ptr<BIO, FreeWith<BIO_free>> bio(BIO_new(...));
// Holding the handle in a unique_ptr makes its owner move-only, so it is freed once.
#pragma once

namespace tovin {

template <auto fn>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    fn(handle);
  }
};

}  // namespace tovin
