// The RPC storage adapter; see storage_adapters.hpp.
#include "node/client/storage_adapters.hpp"

#include "node/core/remote_interfaces.hpp"
#include "node/util/log.hpp"

namespace merva::client {

namespace {

// Turns each storage operation into an RPC call and converts the answer back into the types of
// IStorageServer. A method takes the current reference from rref(), packs its arguments into
// Values in the order the wire method expects, and decodes the answer in a then handler.
// Operations whose arguments or answers carry object references go through call with a Payload,
// and the others through call_remote. With no connection, rref() throws straight out of the method
// instead of failing the Deferred, except in advise_corrupt_share, which logs the failure and
// succeeds.
Value read_vector_value(const ReadVector& readv) {
  Value out = Value::list();
  for (const auto& [offset, length] : readv) {
    out.items().push_back(Value::tuple({Value(offset), Value(length)}));
  }
  return out;
}

// Accepts 0 to 255 from the wire. The check comes before the cast, so 256 throws
// std::invalid_argument and is not narrowed into some other number.
ShareNumber share_number_of(const Value& v) {
  std::uint64_t n = v.as_uint64();
  if (n > 255) throw std::invalid_argument("share number " + std::to_string(n) + " out of range");
  return static_cast<ShareNumber>(n);
}

}  // namespace

ReadData read_data_from_value(const Value& value) {
  ReadData out;
  for (const auto& [shnum, datav] : value.as_map()) {
    // Indexing creates the entry before any data is read, so a share that answered with no data
    // still appears, with an empty list.
    auto& list = out[share_number_of(shnum)];
    for (const Value& data : datav.items()) list.push_back(data.as_bytes());
  }
  return out;
}

Deferred<Value> RpcRemoteReference::call_remote(std::string_view operation,
                                                std::vector<Value> args) {
  return ref_->call_remote(std::string(operation), std::move(args));
}

_StorageServer::_StorageServer(GetRref get_rref) : get_rref_(std::move(get_rref)) {
  // Known by wire name, so the RPC layer checks this side's calls and the
  // answers against the storage interfaces.
  static const bool registered = [] {
    // The initializer of a function-local static runs once, so building further adapters does not
    // register the interfaces again.
    rpc::register_interface(RIStorageServer());
    rpc::register_interface(RIBucketWriter());
    rpc::register_interface(RIBucketReader());
    return true;
  }();
  static_cast<void>(registered);
}

std::shared_ptr<rpc::RemoteReference> _StorageServer::rref() const {
  // An unset getter and a getter that returns null are treated alike, so callers of rref() never
  // receive a null reference.
  auto ref = get_rref_ ? get_rref_() : nullptr;
  if (!ref) throw rpc::DeadReferenceError("storage server: not connected");
  return ref;
}

Deferred<VersionMessage> _StorageServer::get_version() {
  return rref()->call_remote("get_version", {});
}

Deferred<AllocateBucketsResult> _StorageServer::allocate_buckets(
    BytesView storage_index, BytesView renew_secret, BytesView cancel_secret,
    const std::set<ShareNumber>& sharenums, std::uint64_t allocated_size,
    std::shared_ptr<Interface> canary) {
  auto ref = rref();
  rpc::Payload args;
  // The server watches the canary's connection; a caller's own served object
  // is passed as it is, anything else through one plain object per call.
  auto referenceable = std::dynamic_pointer_cast<rpc::Referenceable>(canary);
  if (!referenceable) referenceable = std::make_shared<rpc::Referenceable>();
  // add puts the reference into the payload and returns the marker that stands for it inside the
  // value. It must run before args is moved into the call.
  Value canary_marker = args.add(referenceable);
  Value::List numbers;
  for (ShareNumber n : sharenums) numbers.emplace_back(n);
  args.value = Value::list({Value(storage_index), Value(renew_secret), Value(cancel_secret),
                            Value::set(std::move(numbers)), Value(allocated_size), canary_marker});
  // The handler captures referenceable without using it, which keeps a canary made here alive
  // while the answer is outstanding.
  return ref->call("allocate_buckets", std::move(args)).then([referenceable](rpc::Payload answer) {
    AllocateBucketsResult result;
    const auto& items = answer.value.items();
    // The answer is a pair: share numbers the server already holds, then a map from share number
    // to bucket writer. If shares 0, 1 and 2 are asked for and the answer is [1] and {0: w0, 2:
    // w2}, alreadygot is {1} and allocated has entries 0 and 2.
    for (const Value& n : items.at(0).items()) result.alreadygot.insert(share_number_of(n));
    for (const auto& [n, marker] : items.at(1).as_map()) {
      result.allocated[share_number_of(n)] =
          std::make_shared<RpcRemoteReference>(answer.remote(marker));
    }
    return result;
  });
}

Deferred<void> _StorageServer::add_lease(BytesView storage_index, BytesView renew_secret,
                                         BytesView cancel_secret) {
  return rref()
      ->call_remote("add_lease", {Value(storage_index), Value(renew_secret), Value(cancel_secret)})
      .then([](Value) {});
}

Deferred<std::map<ShareNumber, std::shared_ptr<IRemoteReference>>> _StorageServer::get_buckets(
    BytesView storage_index) {
  rpc::Payload args;
  args.value = Value::list({Value(storage_index)});
  return rref()->call("get_buckets", std::move(args)).then([](rpc::Payload answer) {
    std::map<ShareNumber, std::shared_ptr<IRemoteReference>> out;
    for (const auto& [n, marker] : answer.value.as_map()) {
      // A marker has meaning only within its own answer, so it is resolved through that payload
      // before the reference is wrapped.
      out[share_number_of(n)] = std::make_shared<RpcRemoteReference>(answer.remote(marker));
    }
    return out;
  });
}

Deferred<ReadData> _StorageServer::slot_readv(BytesView storage_index,
                                              const std::vector<ShareNumber>& shares,
                                              const ReadVector& readv) {
  Value::List numbers;
  for (ShareNumber n : shares) numbers.emplace_back(n);
  return rref()
      ->call_remote("slot_readv", {Value(storage_index), Value::list(std::move(numbers)),
                                   read_vector_value(readv)})
      .then([](Value answer) { return read_data_from_value(answer); });
}

Deferred<TestAndWriteResult> _StorageServer::slot_testv_and_readv_and_writev(
    BytesView storage_index, const SlotSecrets& secrets,
    const TestAndWriteVectorsForShares& tw_vectors, const ReadVector& r_vector) {
  Value vectors(ValueMap{});
  for (const auto& [shnum, v] : tw_vectors) {
    Value test = Value::list();
    for (const auto& t : v.test) {
      // The protocol's test vectors carry an operator; ours is always equality.
      test.items().push_back(Value::tuple(
          {Value(t.offset), Value(t.length), Value(to_bytes("eq")), Value(t.specimen)}));
    }
    Value write = Value::list();
    for (const auto& [offset, data] : v.write) {
      // Sourced data stays in its source: the connection reads it as it sends.
      write.items().push_back(Value::tuple({Value(offset), data.value()}));
    }
    // The condition tests whether new_length is present, not its value: an absent length goes out
    // as an empty Value, a length of 0 as the number 0.
    vectors.as_map().insert_or_assign(
        Value(shnum), Value::tuple({std::move(test), std::move(write),
                                    v.new_length ? Value(*v.new_length) : Value()}));
  }
  return rref()
      ->call_remote("slot_testv_and_readv_and_writev",
                    {Value(storage_index),
                     Value::tuple({Value(secrets.write_enabler), Value(secrets.renew_secret),
                                   Value(secrets.cancel_secret)}),
                     std::move(vectors), read_vector_value(r_vector)})
      .then([](Value answer) {
        TestAndWriteResult result;
        // Both halves of the answer are passed on, so the caller gets the read data even when
        // written is false.
        result.written = answer.items().at(0).as_bool();
        result.read_data = read_data_from_value(answer.items().at(1));
        return result;
      });
}

Deferred<void> _StorageServer::advise_corrupt_share(BytesView share_type, BytesView storage_index,
                                                    ShareNumber shnum, BytesView reason) {
  std::shared_ptr<rpc::RemoteReference> ref;
  // rref() throws before there is a Deferred, so the failure handler at the end of the chain
  // cannot catch it. This block gives a missing connection the same outcome as a failed call:
  // logged, then success.
  try {
    ref = rref();
  } catch (...) {
    util::err(std::current_exception(), "Error from remote call to advise_corrupt_share");
    return succeed();
  }
  return ref
      ->call_remote("advise_corrupt_share",
                    {Value(share_type), Value(storage_index), Value(shnum), Value(reason)})
      .then([](Value) {},
            [](std::exception_ptr failure) {
              util::err(failure, "Error from remote call to advise_corrupt_share");
            });
}

}  // namespace merva::client
