// A storage server, or a client uploading to one, as a process of its own,
// built from the node's classes, for the cross-process tests
// (rpc_server_process_test.cpp). Everything listens on 127.0.0.1.
//
//   storage_process serve <dir> [port]
//     Storage under <dir>/storage, tub certificate <dir>/node.pem, storage
//     FURL kept in <dir>/storage.furl (so a restart keeps it). Prints
//     "FURL <storage furl>" and "CALLBACK <furl>" (an RICallbackTest object)
//     and runs until SIGTERM.
//   storage_process upload <furl> <storage index hex> <size>
//     Allocates shares 0 and 1 of <size> bytes each, writes and closes
//     share 0, writes the first half of share 1, prints "WROTE" and waits
//     to be killed, holding the upload open.
// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "node/rpc/tub.hpp"
#include "node/storage/rpc_server.hpp"
#include "node/storage/server.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "tests/storage/callback_interfaces.hpp"

namespace {

using namespace merva;
using rpc::Payload;

class CallbackTest final : public rpc::Referenceable {
 public:
  CallbackTest() : Referenceable(&storage::testing::RICallbackTest()) {
    serve("call_back", [](Payload& args) -> Deferred<Payload> {
      auto observer = args.remote(args.value.items()[0]);
      // Built first: GCC 12 miscompiles a braced list inside co_await here.
      std::vector<Value> notify_args;
      notify_args.emplace_back(7);
      Value answer = co_await observer->call_remote("notify", std::move(notify_args));
      co_return Payload(Value(answer.as_int64() + 1));
    });
  }
};

// Built outside the coroutine (see above).
std::vector<Value> write_args(std::uint64_t offset, Bytes data) {
  std::vector<Value> args;
  args.emplace_back(offset);
  args.emplace_back(std::move(data));
  return args;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int serve(const std::string& dir, std::uint16_t port) {
  util::EventLoop loop;
  auto tub = rpc::Tub::create(loop, dir + "/node.pem");
  port = tub->listen_on("tcp:" + std::to_string(port) + ":interface=127.0.0.1");
  tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
  auto server = std::make_shared<storage::StorageServer>(dir + "/storage", tub->node_id());
  auto remote = std::make_shared<storage::RpcStorageServer>(server);
  say("FURL " + tub->register_reference(remote, dir + "/storage.furl"));
  say("CALLBACK " + tub->register_reference(std::make_shared<CallbackTest>()));
  boost::asio::signal_set signals(loop.io(), SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  loop.run();
  tub->stop();
  return 0;
}

Deferred<void> upload(rpc::Tub& tub, std::string furl, Bytes storage_index, std::uint64_t size,
                      std::vector<std::shared_ptr<void>>& held) {
  auto server = co_await tub.get_reference(furl);
  auto canary = std::make_shared<rpc::Referenceable>();
  Payload args;
  Value canary_marker = args.add(canary);
  args.value =
      Value::list({Value(std::move(storage_index)), Value(Bytes(32, 0x11)), Value(Bytes(32, 0x22)),
                   Value::set({Value(0), Value(1)}), Value(size), std::move(canary_marker)});
  Payload result = co_await server->call("allocate_buckets", std::move(args));
  const Value& allocated = result.value.items()[1];
  auto first = result.remote(*allocated.find(Value(0)));
  auto second = result.remote(*allocated.find(Value(1)));
  co_await first->call_remote("write", write_args(0, Bytes(size, 'a')));
  co_await first->call_remote("close", {});
  co_await second->call_remote("write", write_args(0, Bytes(size / 2, 'b')));
  held = {server, canary, first, second};
}

int upload_and_wait(const std::string& furl, const std::string& storage_index_hex,
                    std::uint64_t size) {
  util::EventLoop loop;
  auto tub = rpc::Tub::create(loop, std::nullopt);
  std::vector<std::shared_ptr<void>> held;
  Deferred<void> done = upload(*tub, furl, from_hex(storage_index_hex), size, held);
  loop.run_until(done, 30);
  done.value();
  say("WROTE");
  loop.run();  // until killed
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "serve") {
      return serve(args[1], args.size() > 2 ? static_cast<std::uint16_t>(std::stoul(args[2])) : 0);
    }
    if (args.size() == 4 && args[0] == "upload") {
      return upload_and_wait(args[1], args[2], std::stoull(args[3]));
    }
    std::fprintf(stderr, "usage: storage_process serve DIR [PORT] | upload FURL SI SIZE\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage_process: %s\n", e.what());
    return 1;
  }
}
