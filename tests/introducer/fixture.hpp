// A hub on a listening tub and introducer clients on tubs of their own, all
// in one process on 127.0.0.1, with the test clock (timers move only when a
// test advances it).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "node/introducer/client.hpp"
#include "node/introducer/server.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/version.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::introducer::testing {

// Runs the loop (its I/O too) until `done` holds, for 20 s of wall time at most.
inline void wait_until(util::EventLoop& loop, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    loop.poll();
    if (done()) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    loop.io().restart();
    loop.io().run_one_for(std::chrono::milliseconds(20));
  }
}

class IntroducerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_hub(); }
  // A hub with the same tub id, port and FURL each time.
  void start_hub() {
    hub_tub = rpc::Tub::create(loop, dir / "hub.pem");
    hub_port = hub_tub->listen_on("tcp:" + std::to_string(hub_port) + ":interface=127.0.0.1");
    hub_tub->set_location("tcp:127.0.0.1:" + std::to_string(hub_port));
    hub = std::make_shared<IntroducerService>(loop);
    furl = hub_tub->register_reference(hub->remote(), dir / "introducer.furl");
    // Let the accept loop begin before anything may destroy the tub.
    loop.poll();
  }
  void stop_hub() {
    hub_tub->stop();
    hub_tub.reset();
    hub.reset();
  }
  void TearDown() override {
    clients.clear();
    client_tubs.clear();
    hub.reset();
    hub_tub.reset();
  }

  // A client of the hub (or of `introducer_furl`), not yet started.
  std::shared_ptr<IntroducerClient> make_client(const std::string& name,
                                                std::string introducer_furl = "") {
    client_tubs.push_back(rpc::Tub::create(loop, std::nullopt));
    auto counter = std::make_shared<std::int64_t>(0);
    auto client = std::make_shared<IntroducerClient>(
        *client_tubs.back(), introducer_furl.empty() ? furl : introducer_furl, name,
        std::string(full_app_version), "1.0.0",
        [counter] {
          return std::pair<std::int64_t, std::string>(++*counter,
                                                      "nonce" + std::to_string(*counter));
        },
        dir / (name + "_cache.yaml"));
    clients.push_back(client);
    return client;
  }

  void wait_for(const std::function<bool()>& done) { wait_until(loop, done); }
  // As wait_for, with the test clock moved on a second each round: for what
  // waits on timers the test cannot count, such as a reconnector's retries
  // (which of its attempts meets the restarted hub depends on when the
  // connection's loss was seen).
  void wait_for_advancing(const std::function<bool()>& done) {
    wait_until(loop, [&] {
      if (done()) return true;
      loop.advance(1.0);
      return false;
    });
  }
  // Lets everything already in flight settle.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      loop.poll();
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(5));
    }
  }

  util::EventLoop loop{util::ClockKind::test};
  tests::TempDir dir;
  std::unique_ptr<rpc::Tub> hub_tub;
  std::shared_ptr<IntroducerService> hub;
  std::string furl;
  std::uint16_t hub_port = 0;
  std::vector<std::unique_ptr<rpc::Tub>> client_tubs;
  std::vector<std::shared_ptr<IntroducerClient>> clients;
};

}  // namespace merva::introducer::testing
