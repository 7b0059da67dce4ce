// The node-creation commands create-node, create-client and
// create-introducer: a new node directory with the node-type file that `run`
// recognises, private/ (mode 0700), merva.cfg with commented defaults, and
// private/introducers.yaml when an introducer is known.
//
// Callers: the runner. Run on the loop thread, outside a running loop (the
// listener plug-ins' answers are waited for).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "node/cli/common.hpp"
#include "node/core/listeners.hpp"
#include "node/util/eventloop.hpp"

namespace merva::cli {

// The first line of every node-type file's name: "merva-<type>.tac".
std::string node_type_file_name(std::string_view nodetype);

class CreateClientOptions : public BasedirOptions {
 public:
  CreateClientOptions();
  // The kinds of --listen; tests lay other plug-ins in.
  Listeners listeners = default_listeners();

 protected:
  // create-node's options come before the client's.
  explicit CreateClientOptions(bool node_options);
  void post_options() override;
  std::optional<std::string> description() const override;
};

class CreateNodeOptions final : public CreateClientOptions {
 public:
  CreateNodeOptions();

 protected:
  void post_options() override;
  std::optional<std::string> description() const override;
};

class CreateIntroducerOptions final : public NoDefaultBasedirOptions {
 public:
  CreateIntroducerOptions();
  Listeners listeners = default_listeners();

 protected:
  void post_options() override;
  std::optional<std::string> description() const override;
};

// Usage errors of the listener options (create-node, create-introducer).
void validate_where_options(const BaseOptions& o, const Listeners& listeners);
void validate_tor_options(const BaseOptions& o, const Listeners& listeners);
void validate_i2p_options(const BaseOptions& o, const Listeners& listeners);

// The listener configuration of the kinds in --listen, each merged in
// front of those before it; none when the node does not listen.
Deferred<std::optional<ListenerConfig>> gather_listener_config(util::EventLoop& loop,
                                                               const BaseOptions& config,
                                                               const Listeners& listeners);

// The node part of merva.cfg, and the client part (which also writes
// private/introducers.yaml into `basedir` when an introducer is given).
void write_node_config(std::ostream& c, const BaseOptions& config,
                       const std::optional<ListenerConfig>& listener, const Listeners& listeners);
void write_client_config(std::ostream& c, const BaseOptions& config, const std::string& basedir);

// The commands; the exit status (-1: the directory is not empty).
int create_node(CreateClientOptions& config, util::EventLoop& loop);
int create_client(CreateClientOptions& config, util::EventLoop& loop);
int create_introducer(CreateIntroducerOptions& config, util::EventLoop& loop);

}  // namespace merva::cli
