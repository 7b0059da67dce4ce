// Where text meets the outside: command-line arguments, local file names,
// URLs and, above all, what is printed on a terminal or put into an error
// message. quote_output shows any text or byte string so that a reader sees
// exactly what it holds: no control character, invisible character or
// undecodable byte ever reaches the terminal raw.
//
// Callers: the command line, the node configuration, the directory layer
// (normalize), the web gateway. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva::util {

// A command-line argument that cannot be used; the command line prints it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file name that the file-system encoding cannot represent.
class FilenameEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The encoding of standard output, standard error and arguments.
std::string get_io_encoding();
// The encoding of local file names.
std::string get_filesystem_encoding();

// The canonical lower-case name of an encoding; no name gives "utf-8" with a
// warning in the log.
std::string canonical_encoding(const std::optional<std::string>& encoding);
// Raises AssertionError for an encoding this program cannot convert to
// (it converts to UTF-8, ASCII and Latin-1).
void check_encoding(std::string_view encoding);

// Arguments as text: bytes must be UTF-8 (else UsageError).
std::string argv_to_unicode(BytesView s);
inline std::string argv_to_unicode(std::string_view s) { return std::string(s); }
// An argument as an absolute path (see abspath_expanduser_unicode); one that
// begins with "-" is a UsageError suggesting "./" in front.
std::string argv_to_abspath(std::string_view s,
                            const std::optional<std::string>& base = std::nullopt,
                            bool long_path = true);
std::string argv_to_abspath(BytesView s, const std::optional<std::string>& base = std::nullopt,
                            bool long_path = true);

[[deprecated("This is unnecessary.")]] inline std::string unicode_to_argv(std::string_view s) {
  return std::string(s);
}
[[deprecated("This is unnecessary.")]] inline std::string unicode_to_output(std::string_view s) {
  return std::string(s);
}

// Text as URL bytes (its UTF-8 form).
Bytes unicode_to_url(std::string_view s);
// Bytes as text (none passes); bytes that are not UTF-8 raise
// std::invalid_argument.
std::string from_utf8_or_none(BytesView s);
inline std::optional<std::string> from_utf8_or_none(std::nullopt_t) { return std::nullopt; }

// True when every byte is "\n", "\r" or 0x20-0x7E (also for no bytes).
bool is_printable_ascii(BytesView s);

// The shown form of text or bytes. Text made only of characters that are safe
// between apostrophes (with the newline among them unless `quote_newlines`,
// which defaults to `quotemarks`) comes back as it is, between apostrophes
// when `quotemarks` is true or it begins with a quotation mark. Anything else
// goes between quotation marks with backslash escapes (\" \$ \\ \` and
// \xNN, \uNNNN, \UNNNNNNNN by code point). Bytes that are not UTF-8 come back
// as b"..." with \xNN escapes. `encoding` (default: the I/O encoding) decides
// which characters can appear unescaped. Never fails on content.
std::string quote_output(std::string_view s, bool quotemarks = true,
                         std::optional<bool> quote_newlines = std::nullopt,
                         const std::optional<std::string>& encoding = std::nullopt);
std::string quote_output(BytesView s, bool quotemarks = true,
                         std::optional<bool> quote_newlines = std::nullopt,
                         const std::optional<std::string>& encoding = std::nullopt);

// The segments joined with "/", shown by quote_output with newlines quoted.
std::string quote_path(std::span<const std::string> path, bool quotemarks = true);
std::string quote_path(std::span<const Bytes> path, bool quotemarks = true);
// A local path shown by quote_output with newlines quoted.
std::string quote_local_unicode_path(std::string_view path, bool quotemarks = true);
std::string quote_filepath(const std::filesystem::path& path, bool quotemarks = true);

// Path objects.
std::filesystem::path to_filepath(std::string_view path);
std::string unicode_from_filepath(const std::filesystem::path& fp);
std::filesystem::path extend_filepath(const std::filesystem::path& fp,
                                      std::span<const std::string> segments);
// The segments of `base_fp` below `ancestor_fp`; std::invalid_argument when it
// does not lie below it.
std::vector<std::string> unicode_segments_from(const std::filesystem::path& base_fp,
                                               const std::filesystem::path& ancestor_fp);

// The names in a directory, in the order the system lists them.
std::vector<std::string> listdir_unicode(const std::string& path);
std::vector<std::string> listdir_filepath(const std::filesystem::path& fp);

// Unicode normalisation form NFC; text that is not UTF-8 raises
// std::invalid_argument.
std::string normalize(std::string_view namex);

constexpr bool unicode_platform() { return true; }

}  // namespace merva::util
