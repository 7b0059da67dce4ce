// A small remote interface pair for the cross-process tests: the server
// process serves RICallbackTest, whose `call_back` calls the caller's
// observer (RIObserverTest) and answers its result plus one. Shared by the
// test program and the tests; the tables are built once.
#pragma once

#include "node/rpc/remote.hpp"
#include "node/rpc/schema.hpp"

namespace merva::storage::testing {

inline const rpc::RemoteInterface& RIObserverTest() {
  static const rpc::RemoteInterface interface(
      "RIObserverTest", "RIObserverTest.test",
      {rpc::Operation{"notify",
                      {rpc::Argument{"x", rpc::Schema::integer(0, 100)}},
                      rpc::Schema::integer(0, 200)}});
  return interface;
}

inline const rpc::RemoteInterface& RICallbackTest() {
  static const rpc::RemoteInterface interface(
      "RICallbackTest", "RICallbackTest.test",
      {rpc::Operation{"call_back",
                      {rpc::Argument{"observer", rpc::Schema::reference("RIObserverTest.test")}},
                      rpc::Schema::integer(0, 1000)}});
  return interface;
}

}  // namespace merva::storage::testing
