// The form parser of POSTed bodies (`FileUploadFieldStorage`):
// "multipart/form-data" and "application/x-www-form-urlencoded".
//
// File parts (those with a MIME file name, and the part named "file") are
// views of the body itself (spooled to one temporary file when large), so
// an uploaded file never sits in memory and a form of many files holds no
// more than the one file; a part named "file" without a file name reports
// "unknown-filename". Other values are held in memory and bounded, as are
// the part headers and the number of parts: a form beyond them is refused
// with 413 (or 400 when it is malformed). Loop-thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "node/web/body.hpp"
#include "node/web/request.hpp"

namespace merva::web {

struct FormLimits {
  std::uint64_t value_bytes = 1048576;  // one non-file value
  std::uint64_t header_bytes = 16384;   // the headers of one part
  std::size_t parts = 1000;
};

// `content_type`: the request's whole Content-Type value.
FormFields parse_form(std::string_view content_type, const RequestBody& body,
                      FormLimits limits = {});

}  // namespace merva::web
