// A response body sent with Content-Encoding gzip, inflated as it is read.
#pragma once

#include <memory>

#include "net/http_client.h"

namespace tovin {

// Reads `raw` and gives the inflated bytes; gzip members written one after another form
// one body. An empty raw body is an empty body; one that ends inside a member fails with
// "unexpected EOF", damaged data with "gzip: ...". Errors of `raw` pass through unchanged.
std::unique_ptr<ResponseBody> gunzipBody(std::unique_ptr<ResponseBody> raw);

}  // namespace tovin
