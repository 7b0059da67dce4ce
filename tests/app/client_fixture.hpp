// A node directory with private/, a stand-in gateway, and a MervaClient
// between them whose root alias is made.
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <memory>

#include "app/services/merva_client.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/app/stand_in_gateway.hpp"

namespace merva::app::test {

class ClientFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    nodeDir_ = scratch_.path() + "/node";
    QDir().mkpath(nodeDir_ + "/private");
    client_ = std::make_shared<MervaClient>(gateway_.url(), nodeDir_);
  }
  // Makes the root directory and its alias; returns the root cap.
  QString makeRoot() {
    awaitTask(client_->ensureRootAlias());
    auto aliases = client_->readAliases();
    return aliases.empty() ? QString() : aliases.back().cap;
  }
  QString aliasesPath() const { return nodeDir_ + "/private/aliases"; }

  QTemporaryDir scratch_;
  QString nodeDir_;
  StandInGateway gateway_;
  std::shared_ptr<MervaClient> client_;
};

}  // namespace merva::app::test
