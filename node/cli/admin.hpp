// `merva admin SUBCOMMAND`: Ed25519 key pairs, deriving a public key, the
// crawler-state migration that `run` asks for, and adding a grid-manager
// certificate to a storage node.
//
// Callers: the runner. Synchronous.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "node/cli/common.hpp"

namespace merva::cli {

class AdminCommand final : public CommandGroupOptions {
 public:
  AdminCommand() : CommandGroupOptions("must specify a subcommand") {}
  std::string synopsis() const override;

 protected:
  std::vector<SubCommand> subcommands() const override;
  std::optional<std::string> description_unwrapped() const override;
  std::string synopsis_args() const override { return "SUBCOMMAND"; }
};

class GenerateKeypairOptions final : public BaseOptions {
 protected:
  std::optional<std::string> description_unwrapped() const override;
};

class DerivePubkeyOptions final : public BaseOptions {
 public:
  std::string synopsis() const override;
  const std::string& privkey() const { return privkey_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::string privkey_;
};

class MigrateCrawlerOptions final : public BasedirOptions {
 public:
  std::string synopsis() const override;

 protected:
  std::optional<std::string> description() const override;
};

class AddGridManagerCertOptions final : public BaseOptions {
 public:
  AddGridManagerCertOptions();
  std::string synopsis() const override;
  // The certificate text, read while parsing.
  const std::string& certificate_data() const { return certificate_data_; }

 protected:
  void post_options() override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::string certificate_data_;
};

// The sub-command's function; its exit status.
int do_admin(AdminCommand& options, util::EventLoop& loop);
int print_keypair(GenerateKeypairOptions& options);
int derive_pubkey(DerivePubkeyOptions& options);
int migrate_crawler(MigrateCrawlerOptions& options);
int add_grid_manager_cert(AddGridManagerCertOptions& options);

}  // namespace merva::cli
