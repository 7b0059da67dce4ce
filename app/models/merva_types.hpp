// The records the web API client hands out: a listed child, an item's caps,
// an alias, and the client's failure.
#pragma once

#include <QString>
#include <optional>
#include <stdexcept>
#include <vector>

namespace merva::app {

// One child of a listed directory.
struct MervaEntry {
  QString name;
  bool isDir = false;
  // The link's last change, whole seconds since 1970 UTC; absent when the
  // listing has none.
  std::optional<qint64> linkmotime;
  // The child's read cap (its write cap when it has none); empty when the
  // listing names neither. A changed file is a new cap.
  QString cap;
  bool operator==(const MervaEntry&) const = default;
};

// A listed directory: its own read cap (as for an entry) and its children.
struct MervaListing {
  QString cap;
  std::vector<MervaEntry> entries;
};

struct MervaCaps {
  std::optional<QString> readWriteCap;
  std::optional<QString> readOnlyCap;
};

struct MervaAlias {
  QString name;
  QString cap;
  bool operator==(const MervaAlias&) const = default;
};

// A gateway answer of 400 or more, or a fault the client words itself.
class MervaException : public std::runtime_error {
 public:
  explicit MervaException(const QString& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message.toStdString()), message_(message), status_(status) {}
  const QString& message() const { return message_; }
  std::optional<int> status() const { return status_; }
  // "MervaException(404): ..." or, without a status, "MervaException: ...".
  QString text() const {
    return status_ ? "MervaException(" + QString::number(*status_) + "): " + message_
                   : "MervaException: " + message_;
  }

 private:
  QString message_;
  std::optional<int> status_;
};

}  // namespace merva::app
