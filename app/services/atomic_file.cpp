/*
 * Replaces and reads whole files and creates directories, turning failures into
 * std::runtime_error. A write creates a sibling, fills it, sets its mode, syncs it, renames it
 * over the target and then syncs the directory; the data must reach the disk before the rename, or
 * a crash could leave the target's name on incomplete content. The target's directory has to exist
 * already, since writeFileAtomically does not call makeDirectories.
 */
#include "app/services/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace merva::app {

namespace {

[[noreturn]] void fail(const char* what, const QString& path, int error) {
  throw std::runtime_error(std::string(what) + " " + path.toStdString() + ": " +
                           std::strerror(error));
}

void syncDirectory(const QString& directory) {
  int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // The rename has happened; a directory we cannot open stays unsynced.
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode) {
  QString temporary = path + TEMPORARY_SUFFIX;
  QByteArray tmpName = QFile::encodeName(temporary);
  ::unlink(tmpName.constData());
  // The unlink above clears a leftover of an interrupted run, which would make O_EXCL fail here.
  int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("cannot create", temporary, errno);
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // Saved first, because close() and unlink() may overwrite errno.
      int error = errno;
      ::close(fd);
      ::unlink(tmpName.constData());
      fail("cannot write", temporary, error);
    }
    // write() may take only a part: if 4 of 10 bytes went out, data moves on by 4 and left becomes
    // 6.
    data += written;
    left -= written;
  }
  // The mode given to open() passes through the umask; the caller's mode holds.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(tmpName.constData());
    fail("cannot sync", temporary, error);
  }
  ::close(fd);
  if (::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0) {
    int error = errno;
    ::unlink(tmpName.constData());
    fail("cannot replace", path, error);
  }
  syncDirectory(QFileInfo(path).absolutePath());
}

void makeDirectories(const QString& path, mode_t mode) {
  QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  QStringList missing;
  QString at = absolute;
  // Climbs to the nearest existing directory and puts each missing one in front, so parents are
  // made first: with only /a present, /a/b/c gives /a/b, then /a/b/c.
  while (!QFileInfo(at).isDir()) {
    if (QFileInfo(at).exists()) fail("not a directory:", at, ENOTDIR);
    missing.prepend(at);
    QString parent = QFileInfo(at).path();
    if (parent == at) break;
    at = parent;
  }
  for (const auto& directory : missing) {
    QByteArray name = QFile::encodeName(directory);
    // EEXIST is accepted, as another process may have made the directory since the check; its mode
    // then stays as it is.
    if (::mkdir(name.constData(), mode) == 0) {
      ::chmod(name.constData(), mode);  // past the umask
    } else if (errno != EEXIST) {
      fail("cannot create directory", directory, errno);
    }
  }
}

std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit) {
  QFile file(path);
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot read " + path.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  if (file.size() > limit) {
    throw std::runtime_error("file " + path.toStdString() + " is larger than " +
                             std::to_string(limit) + " bytes");
  }
  // The size can change after the check above, so one byte beyond the limit is requested: getting
  // it proves the file too large.
  QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit) {
    throw std::runtime_error("file " + path.toStdString() + " is larger than " +
                             std::to_string(limit) + " bytes");
  }
  return bytes;
}

}  // namespace merva::app
