// What the SFTP file handles and the user handler share: grid nodes and
// their directory-entry metadata as SFTP attributes and back, when an entry
// counts as not writeable, the key that names one directory entry for every
// user (the direntry), the long-name line of a listing, and the mapping of
// failures to SFTP status replies.
//
// Pure functions; loop-thread only where they touch nodes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/core/node_interfaces.hpp"
#include "node/sftp/codec.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::sftp {

// An SFTP error: answers the request with its status code and message.
class SFTPError : public std::runtime_error {
 public:
  SFTPError(std::uint32_t code, std::string message) : std::runtime_error(message), code_(code) {}
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

SFTPError createSFTPError(std::uint32_t code, std::string_view message);

// Reading at or past the end of a file.
class EndOfFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation the handler does not implement.
class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer part of `t` cut to its low 32 bits.
std::uint32_t _to_sftp_time(double t);

// Whether a child is listed as not writeable.
bool _no_write(bool parent_readonly, const NodePtr& child, const ValueMap& metadata = {});

// The attributes of a node (null: a file not yet on the grid) with its
// edge's metadata; `size` overrides the node's own size.
Attrs _populate_attrs(const NodePtr& childnode, const ValueMap& metadata,
                      std::optional<std::uint64_t> size = std::nullopt);

// The metadata that attributes set: "mtime", "ctime", "createtime" as
// integers, "ext_<type>" for each extended attribute, and "no-write" true when
// the permissions lack the owner-write bit.
ValueMap _attrs_to_metadata(const Attrs& attrs);

// The direntry of a child of `parent` (its write cap, "/", the name), or of
// a file opened by its own cap (`childname` none: the file's write cap);
// none without a write cap.
std::optional<Bytes> _direntry_for(const NodePtr& parent,
                                   const std::optional<std::string>& childname,
                                   const NodePtr& filenode = nullptr);

// The long name of a listing entry, modification time in local time
// relative to `now` (seconds since the epoch).
Bytes _lsLine(BytesView name, const Attrs& attrs, double now);

// "FXF_READ|FXF_WRITE|..." of the set open flags, for logs.
std::string _repr_flags(std::uint32_t flags);

// The SFTP error that answers a failure: its own code for an SFTPError, else
// by kind (missing child, not writeable, existing child, unsupported, end
// of file), else SSH_FX_FAILURE with the failure's text.
SFTPError _convert_error(std::exception_ptr failure);

// True when the metadata holds a true "no-write".
bool metadata_no_write(const ValueMap& metadata);

// The time new and changed metadata is stamped with: the loop's clock, so
// tests control it.
double wall_now();

}  // namespace merva::sftp
