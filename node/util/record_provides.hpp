// A field validator for records: the field's object must provide an interface.
//
// Records that hold an object by reference (for example an upload's helper
// or a check result's server) check at construction that the object provides
// the interface the field needs:
//
//   static const auto must_be_server = provides<IServer>("IServer");
//   must_be_server("server", server.get());
//
// An object provides an interface when its class derives from it. A failure
// is a ProvidesError (a type error) naming the field, the interface and the
// value. Any thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "node/util/assertutil.hpp"

namespace merva::util {

class ProvidesError : public std::invalid_argument {
 public:
  ProvidesError(const std::string& message, std::string field, std::string interface,
                std::string value)
      : std::invalid_argument(message),
        field_(std::move(field)),
        interface_(std::move(interface)),
        value_(std::move(value)) {}
  // The further arguments: the field, the interface and the value's text form.
  const std::string& field() const { return field_; }
  const std::string& interface() const { return interface_; }
  const std::string& value() const { return value_; }

 private:
  std::string field_;
  std::string interface_;
  std::string value_;
};

template <class Interface>
class Provides {
 public:
  explicit Provides(std::string interface_name) : interface_(std::move(interface_name)) {}

  // Checks `value` for the field `field_name`; nullptr provides nothing.
  template <class T>
  void operator()(std::string_view field_name, const T* value) const {
    if (dynamic_cast<const Interface*>(value) != nullptr) return;
    std::string shown =
        value == nullptr ? "None" : "<" + detail::type_name(typeid(*value)) + " object>";
    throw ProvidesError("'" + std::string(field_name) + "' must provide '" + interface_ +
                            "' which " + shown + " doesn't.",
                        std::string(field_name), interface_, shown);
  }
  template <class T>
  void operator()(std::string_view field_name, const std::shared_ptr<T>& value) const {
    (*this)(field_name, value.get());
  }

  std::string repr() const { return "<provides validator for interface '" + interface_ + "'>"; }
  const std::string& interface() const { return interface_; }

 private:
  std::string interface_;
};

template <class Interface>
Provides<Interface> provides(std::string interface_name) {
  return Provides<Interface>(std::move(interface_name));
}

}  // namespace merva::util
