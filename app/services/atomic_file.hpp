// Whole-file writes that a crash cannot tear: the bytes go to a temporary
// sibling, are synced, and the sibling is renamed over the target. Used for
// every file the app writes in the node directory.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <optional>

namespace merva::app {

// The suffix of temporary siblings; the sync engine skips such names.
inline constexpr const char* TEMPORARY_SUFFIX = ".merva-tmp";

// Writes `bytes` as the whole of `path` with the file mode `mode`; throws
// std::runtime_error naming the path and the system's reason.
void writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode = 0644);

// Creates `path` and its missing parents; the directories it makes get
// `mode`. Throws std::runtime_error naming the path.
void makeDirectories(const QString& path, mode_t mode = 0755);

// Reads the whole file, refusing one larger than `limit` bytes; nothing when
// the file does not exist. Throws std::runtime_error on other failures.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit = 16 * 1024 * 1024);

}  // namespace merva::app
