/*
 * Translates between grid nodes with their metadata and what SFTP replies carry: attributes,
 * listing lines and status errors. Metadata becomes attributes in _populate_attrs, and _lsLine
 * renders such attributes as one row of a listing; attributes from a client go back to metadata
 * through _attrs_to_metadata. Both directions share the "no-write" key: one clears the write bits
 * when it is true, the other sets it when the owner-write bit is missing. The functions keep no
 * state of their own, and _lsLine takes the current time as an argument.
 */
#include "node/sftp/attributes.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "node/core/errors.hpp"
#include "node/mutable/common.hpp"
#include "node/util/eventloop.hpp"

namespace merva::sftp {

namespace {

// Null is accepted, so the result of a lookup can be passed in unchecked. A value of a non-numeric
// kind counts as absent, not as an error.
std::optional<double> number_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_float()) return v->as_double();
  if (v->is_integer()) return static_cast<double>(v->as_int64());
  return std::nullopt;
}

// Casting a null pointer yields null, so a file not yet on the grid counts as "not a directory"
// without a separate test.
bool is_directory(const NodePtr& node) {
  return std::dynamic_pointer_cast<IDirectoryNode>(node) != nullptr;
}

}  // namespace

SFTPError createSFTPError(std::uint32_t code, std::string_view message) {
  return SFTPError(code, std::string(message));
}

std::uint32_t _to_sftp_time(double t) {
  double whole = std::trunc(t);
  // NaN and the infinities survive trunc and become 0 here, before the integer cast, which would
  // be undefined for them.
  if (!std::isfinite(whole)) return 0;
  // The low 32 bits of the integer part, also for times before 1970; times
  // outside the signed 64-bit range are clamped to it first.
  constexpr double TWO_63 = 9223372036854775808.0;
  // The upper bound uses >= because 2^63 itself is a double but no longer fits the signed type;
  // -2^63 does fit, hence the strict < below.
  std::int64_t n = whole >= TWO_63   ? std::numeric_limits<std::int64_t>::max()
                   : whole < -TWO_63 ? std::numeric_limits<std::int64_t>::min()
                                     : static_cast<std::int64_t>(whole);
  // Going through the unsigned 64-bit type makes the cut modular: -1.5 truncates to -1 and gives
  // 4294967295, and 4294967301.0 gives 5.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
}

double wall_now() { return util::EventLoop::current().seconds(); }

bool metadata_no_write(const ValueMap& metadata) {
  const Value* v = metadata.find(Value("no-write"));
  // Only a boolean true counts; a value of another kind under the key leaves the entry writeable.
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The order of the tests decides. A mutable child answers for itself, so a writeable one under a
// read-only parent yields false, whatever the metadata says. The parent and the metadata matter
// only for a null child or one that is neither unknown nor mutable.
bool _no_write(bool parent_readonly, const NodePtr& child, const ValueMap& metadata) {
  if (child && child->is_unknown()) return true;
  if (child && child->is_mutable()) return child->is_readonly();
  if (parent_readonly || is_directory(child)) return true;
  return metadata_no_write(metadata);
}

Attrs _populate_attrs(const NodePtr& childnode, const ValueMap& metadata,
                      std::optional<std::uint64_t> size) {
  Attrs attrs;
  if (childnode && childnode->is_unknown()) {
    attrs.permissions = 0;
  } else if (is_directory(childnode)) {
    attrs.permissions = S_IFDIR_BITS | 0777;
  } else {
    attrs.permissions = S_IFREG_BITS | 0666;
    // The caller's size wins and the node is asked only without one. When neither knows, the field
    // stays unset and put_attrs leaves it out of the reply.
    std::optional<std::uint64_t> known = size;
    if (!known && childnode) known = childnode->get_size();
    if (known) attrs.size = *known;
  }
  // Each branch above has set permissions, so there is a value to mask. The type bits are kept and
  // the write bits go: 0666 becomes 0444 and 0777 becomes 0555.
  if (metadata_no_write(metadata)) *attrs.permissions &= S_IFDIR_BITS | S_IFREG_BITS | 0555;

  const Value* system = metadata.find(Value("merva"));
  const ValueMap* sys = system != nullptr && system->is_map() ? &system->as_map() : nullptr;
  std::optional<double> linkmotime = sys ? number_of(sys->find(Value("linkmotime"))) : std::nullopt;
  // The "linkmotime" of the nested map takes precedence over the top-level "mtime". One value
  // fills all three times; put_attrs sends atime and mtime only when both are set.
  std::optional<double> mtime = linkmotime ? linkmotime : number_of(metadata.find(Value("mtime")));
  if (mtime) attrs.mtime = attrs.atime = attrs.ctime = _to_sftp_time(*mtime);
  if (sys) {
    if (auto linkcrtime = number_of(sys->find(Value("linkcrtime")))) {
      attrs.createtime = _to_sftp_time(*linkcrtime);
    }
  }
  return attrs;
}

ValueMap _attrs_to_metadata(const Attrs& attrs) {
  ValueMap metadata;
  if (attrs.mtime) metadata.insert_or_assign("mtime", static_cast<std::int64_t>(*attrs.mtime));
  if (attrs.ctime) metadata.insert_or_assign("ctime", static_cast<std::int64_t>(*attrs.ctime));
  if (attrs.createtime) {
    metadata.insert_or_assign("createtime", static_cast<std::int64_t>(*attrs.createtime));
  }
  // The prefix keeps a type chosen by the client from landing on keys such as "no-write". When a
  // type occurs twice, the later pair wins.
  for (const auto& [type, data] : attrs.extended) metadata.insert_or_assign("ext_" + type, data);
  // Absent permissions are read as owner-writeable, so a request that sets only times does not
  // mark the entry. With 0444 the key is set; with 0644 it is left out, not stored as false.
  std::uint32_t perms = attrs.permissions.value_or(0200);
  if (!(perms & 0200)) metadata.insert_or_assign("no-write", true);
  return metadata;
}

std::optional<Bytes> _direntry_for(const NodePtr& parent,
                                   const std::optional<std::string>& childname,
                                   const NodePtr& filenode) {
  // A child name selects the parent's cap for good: without a writeable parent the answer is none,
  // even when filenode has a write cap.
  if (childname) {
    if (!parent) return std::nullopt;
    std::optional<Bytes> rw = parent->get_write_uri();
    if (!rw) return std::nullopt;
    Bytes out = *rw;
    out.push_back('/');
    append(out, *childname);
    return out;
  }
  if (!filenode) return std::nullopt;
  return filenode->get_write_uri();
}

Bytes _lsLine(BytesView name, const Attrs& attrs, double now) {
  std::uint32_t mode = attrs.permissions.value_or(0);
  std::string line;
  std::uint32_t type = mode & S_IFMT_BITS;
  line += type == S_IFDIR_BITS ? 'd' : type == S_IFREG_BITS ? '-' : '?';
  static constexpr char RWX[] = "rwx";
  // Bits 8 down to 0 map to r, w, x in turn through (8 - bit) % 3, so 0644 prints "rw-r--r--".
  for (int bit = 8; bit >= 0; --bit) line += (mode >> bit) & 1 ? RWX[(8 - bit) % 3] : '-';
  char buf[96];
  std::snprintf(buf, sizeof buf, "%5d %-9s%-9s%8llu ", 1, "merva", "merva",
                static_cast<unsigned long long>(attrs.size.value_or(0)));
  line += buf;
  std::time_t mtime = static_cast<std::time_t>(attrs.mtime.value_or(0));
  std::tm local{};
  localtime_r(&mtime, &local);
  constexpr double SIX_MONTHS = 26 * 7 * 24 * 3600.0;
  // Older than 182 days or more than one day ahead shows the year in place of the time of day. A
  // missing mtime counts as 0 and so prints as an old date.
  bool far =
      static_cast<double>(mtime) < now - SIX_MONTHS || static_cast<double>(mtime) > now + 86400;
  std::size_t n = std::strftime(buf, sizeof buf, far ? "%b %d  %Y " : "%b %d %H:%M ", &local);
  line.append(buf, n);
  Bytes out = to_bytes(line);
  append(out, name);
  return out;
}

// Names appear in table order, whatever the flags' numeric order. Bits outside the table are
// dropped, and no known bit gives an empty string.
std::string _repr_flags(std::uint32_t flags) {
  static constexpr std::pair<std::uint32_t, const char*> NAMES[] = {
      {SSH_FXF_READ, "FXF_READ"},   {SSH_FXF_WRITE, "FXF_WRITE"}, {SSH_FXF_APPEND, "FXF_APPEND"},
      {SSH_FXF_CREAT, "FXF_CREAT"}, {SSH_FXF_TRUNC, "FXF_TRUNC"}, {SSH_FXF_EXCL, "FXF_EXCL"}};
  std::string out;
  for (const auto& [bit, name] : NAMES) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

// Rethrowing lets the catch clauses sort the failure by type, so the pointer must hold an
// exception. Clauses are tried from the top: SFTPError is itself a std::exception and has to come
// before that clause, or it would lose its own code.
SFTPError _convert_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SFTPError& e) {
    return e;
  } catch (const NoSuchChildError& e) {
    return SFTPError(SSH_FX_NO_SUCH_FILE, e.arg_text(0));
  } catch (const ChildOfWrongTypeError& e) {
    return SFTPError(SSH_FX_PERMISSION_DENIED, e.arg_text(0));
  } catch (const mutable_::NotWriteableError& e) {
    return SFTPError(SSH_FX_PERMISSION_DENIED, e.what());
  } catch (const ExistingChildError& e) {
    return SFTPError(SSH_FX_FAILURE, e.arg_text(0));
  } catch (const NodeError& e) {
    // An error recognised only by its type name gets the same status as
    // mutable_::NotWriteableError above.
    if (e.type_name() == "NotWriteableError") {
      return SFTPError(SSH_FX_PERMISSION_DENIED, e.arg_text(0));
    }
    return SFTPError(SSH_FX_FAILURE, e.what());
  } catch (const NotImplementedError& e) {
    return SFTPError(SSH_FX_OP_UNSUPPORTED, e.what());
  } catch (const EndOfFileError&) {
    return SFTPError(SSH_FX_EOF, "end of file reached");
  } catch (const std::exception& e) {
    return SFTPError(SSH_FX_FAILURE, e.what());
  } catch (...) {
    return SFTPError(SSH_FX_FAILURE, "unknown failure");
  }
}

}  // namespace merva::sftp
