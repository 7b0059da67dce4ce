// Listener plug-ins: how a node that is being created will be reached. The
// node-creation commands ask the plug-ins named by --listen for a
// ListenerConfig each (the tub ports, the advertised locations and extra
// merva.cfg sections) and merge the answers in the order given.
//
// "tcp" draws a free local port (TCPProvider); "none" answers no
// configuration at all (the node does not listen); "tor" and "i2p" belong
// to their providers, installed by the program (network_provider.hpp);
// where none is, they say they are not available.
//
// Callers: the node-creation commands. Loop-thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"

namespace merva {

struct ListenerConfig {
  using Items = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::string> tub_ports;        // joined into [node]tub.port
  std::vector<std::string> tub_locations;    // joined into [node]tub.location
  std::map<std::string, Items> node_config;  // sections to add to merva.cfg
  friend bool operator==(const ListenerConfig&, const ListenerConfig&) = default;
};

// The creation command's options that listeners read.
struct ListenerOptions {
  // The new node's directory; the Tor and I2P plug-ins keep keys in its
  // private/ directory.
  std::string basedir;
  // Progress lines of the plug-ins that contact a network (null: none).
  std::ostream* out = nullptr;
  std::optional<std::string> port;
  std::optional<std::string> location;
  std::optional<std::string> hostname;
  bool tor_launch = false;
  std::optional<std::string> tor_control_port;
  std::optional<std::string> tor_executable;
  bool i2p_launch = false;
  std::optional<std::string> i2p_sam_port;
  std::optional<std::string> i2p_executable;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Its outside components are present.
  virtual bool is_available() const = 0;
  // It conceals the node's IP address from peers.
  virtual bool can_hide_ip() const = 0;
  // The configuration of a new node; none: the node does not listen.
  virtual Deferred<std::optional<ListenerConfig>> create_config(util::EventLoop& loop,
                                                                const ListenerOptions& options) = 0;
  // The run-time address family of an existing configuration.
  virtual std::shared_ptr<IAddressFamily> create(util::EventLoop& loop,
                                                 const ListenerConfig& config) = 0;
};

// Plain TCP: the given --port and --location, or a free port drawn now and
// advertised at --hostname.
class TCPProvider final : public Listener {
 public:
  bool is_available() const override { return true; }
  bool can_hide_ip() const override { return false; }
  Deferred<std::optional<ListenerConfig>> create_config(util::EventLoop& loop,
                                                        const ListenerOptions& options) override;
  // Not implemented (std::logic_error): TCP needs no address family.
  std::shared_ptr<IAddressFamily> create(util::EventLoop& loop,
                                         const ListenerConfig& config) override;
};

// A listener that answers what it was made with.
class StaticProvider final : public Listener {
 public:
  using ConfigAnswer =
      std::variant<std::optional<ListenerConfig>, Deferred<std::optional<ListenerConfig>>>;
  StaticProvider(bool available, bool hide_ip, ConfigAnswer config,
                 std::shared_ptr<IAddressFamily> address)
      : available_(available),
        hide_ip_(hide_ip),
        config_(std::move(config)),
        address_(std::move(address)) {}

  bool is_available() const override { return available_; }
  bool can_hide_ip() const override { return hide_ip_; }
  Deferred<std::optional<ListenerConfig>> create_config(util::EventLoop& loop,
                                                        const ListenerOptions& options) override;
  std::shared_ptr<IAddressFamily> create(util::EventLoop&, const ListenerConfig&) override {
    return address_;
  }

 private:
  bool available_;
  bool hide_ip_;
  ConfigAnswer config_;
  std::shared_ptr<IAddressFamily> address_;
};

// The plug-in of an installed anonymity network (Tor, I2P): available and
// hiding the IP address. Its run-time provider is made from the node's
// configuration (network_provider.hpp), so `create` is not implemented.
class AnonymousNetworkListener : public Listener {
 public:
  bool is_available() const override { return true; }
  bool can_hide_ip() const override { return true; }
  // std::logic_error.
  std::shared_ptr<IAddressFamily> create(util::EventLoop& loop,
                                         const ListenerConfig& config) override;
};

// A network this build has no provider for ("tor", "i2p"): not available,
// hides the IP address, and fails to make a configuration.
class UnavailableListener final : public Listener {
 public:
  explicit UnavailableListener(std::string kind) : kind_(std::move(kind)) {}
  bool is_available() const override { return false; }
  bool can_hide_ip() const override { return true; }
  Deferred<std::optional<ListenerConfig>> create_config(util::EventLoop& loop,
                                                        const ListenerOptions& options) override;
  std::shared_ptr<IAddressFamily> create(util::EventLoop& loop,
                                         const ListenerConfig& config) override;

 private:
  std::string kind_;
};

// Two configurations merged, the left one's ports and locations first; none
// when either is none. std::invalid_argument "Node configs overlap: ..."
// when both bring a section of the same name.
std::optional<ListenerConfig> merge_config(const std::optional<ListenerConfig>& left,
                                           const std::optional<ListenerConfig>& right);

// The listener table of the node-creation commands, by kind.
using Listeners = std::map<std::string, std::shared_ptr<Listener>, std::less<>>;
Listeners default_listeners();

}  // namespace merva
