// The base of the app's own failures whose text form is their message.
#pragma once

#include <QString>
#include <stdexcept>

namespace merva::app {

class MessageException : public std::runtime_error {
 public:
  explicit MessageException(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace merva::app
