// The HTTPS storage tests' fixture: a storage node in a child process
// (http_storage_server, whose path comes as HTTP_STORAGE_SERVER) on
// loopback, and a client on this process's event loop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/storage/http_client.hpp"
#include "node/util/eventloop.hpp"
#include "tests/support/child_process.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::storage::testing {

class HttpNode {
 public:
  explicit HttpNode(bool expired = false) {
    std::vector<std::string> argv = {HTTP_STORAGE_SERVER, dir_ / "storage"};
    if (expired) argv.push_back("--expired");
    child_ = std::make_unique<tests::ChildProcess>(argv);
    nurl_ = child_->wait_for_line("NURL: ");
  }
  ~HttpNode() { child_->terminate(); }
  const std::string& nurl() const { return nurl_; }
  std::string storage_dir() const { return dir_ / "storage"; }
  pid_t pid() const { return child_->pid(); }

 private:
  tests::TempDir dir_;
  std::unique_ptr<tests::ChildProcess> child_;
  std::string nurl_;
};

// Runs the loop until d fires and gives its value (or rethrows its failure).
template <class T>
decltype(auto) run(util::EventLoop& loop, const Deferred<T>& d) {
  loop.run_until(d, 30);
  return d.value();
}

inline std::shared_ptr<StorageClient> connect(util::EventLoop& loop, const std::string& nurl) {
  StorageClientFactory factory;
  auto d = factory.create_storage_client(nurl, loop);
  return run(loop, d);
}

}  // namespace merva::storage::testing
