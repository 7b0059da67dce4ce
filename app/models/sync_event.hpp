// One entry of the sync engine's ring of recent events.
#pragma once

#include <QDateTime>
#include <QString>

namespace merva::app {

enum class SyncEventType { upload, download, delete_, error, info };

struct SyncEvent {
  SyncEvent(QString message, SyncEventType type)
      : type(type), message(std::move(message)), timestamp(QDateTime::currentDateTime()) {}
  SyncEventType type;
  QString message;
  QDateTime timestamp;  // local time at which the event was made
};

}  // namespace merva::app
