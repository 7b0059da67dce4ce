// The storage server's RPC objects (see rpc_server.hpp). Arguments arrive
// already checked against RIStorageServer, RIBucketWriter and RIBucketReader,
// so the conversions below only read the shapes the schemas guarantee. Byte
// strings are moved or viewed out of the arguments, never copied.
#include "node/storage/rpc_server.hpp"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "node/core/remote_interfaces.hpp"
#include "node/rpc/call_ranges.hpp"

namespace merva::storage {

using rpc::Payload;

namespace {

Payload nothing() { return Payload(Value()); }

const Value::List& arguments(const Payload& args) { return args.value.items(); }

// A byte string argument where it lies: large ones stay in the call's frame.
BytesView bytes_of(const Value& value) {
  if (!value.is_sourced()) return value.as_bytes();
  const util::SourcedBytes& sourced = value.as_sourced();
  const BytesView view = sourced.view(0, sourced.length);
  if (view.size() != sourced.length) throw std::invalid_argument("byte string not in memory");
  return view;
}

// A byte string argument taken over (copied out of the frame if it lies there).
Bytes take_bytes(Value& value) {
  if (value.is_sourced()) return value.as_sourced().read();
  return std::move(value.as_bytes());
}

Value share_number_value(unsigned shnum) { return Value(static_cast<std::uint64_t>(shnum)); }

ReadVector read_vector_of(const Value& value) {
  ReadVector readv;
  readv.reserve(value.size());
  for (const Value& pair : value.items()) {
    readv.emplace_back(pair.items()[0].as_uint64(), pair.items()[1].as_uint64());
  }
  return readv;
}

Value read_data_value(std::map<unsigned, std::vector<Bytes>> data) {
  ValueMap result;
  for (auto& [shnum, pieces] : data) {
    Value::List items;
    items.reserve(pieces.size());
    for (Bytes& piece : pieces) items.emplace_back(std::move(piece));
    result.insert(share_number_value(shnum), Value::list(std::move(items)));
  }
  return Value(std::move(result));
}

// (test vector, data vector, new length) per share; the data is moved out.
std::map<std::int64_t, SlotTestAndWriteVectors> test_and_write_vectors_of(Value& value) {
  std::map<std::int64_t, SlotTestAndWriteVectors> vectors;
  for (auto& [key, triple] : value.as_map()) {
    SlotTestAndWriteVectors& share = vectors[key.as_int64()];
    Value::List& parts = triple.items();
    for (Value& test : parts[0].items()) {
      Value::List& t = test.items();
      share.test.push_back(TestVectorElement{t[0].as_uint64(), t[1].as_uint64(), take_bytes(t[2]),
                                             take_bytes(t[3])});
    }
    for (Value& write : parts[1].items()) {
      Value::List& w = write.items();
      share.write.emplace_back(w[0].as_uint64(), take_bytes(w[1]));
    }
    if (!parts[2].is_none()) share.new_length = parts[2].as_uint64();
  }
  return vectors;
}

}  // namespace

RpcBucketWriter::RpcBucketWriter(std::shared_ptr<BucketWriter> writer)
    : Referenceable(&RIBucketWriter()), writer_(std::move(writer)) {
  // The share data is stored from the frame it came in.
  rpc::take_large_bytes_as_ranges(RIBucketWriter(), "write");
  serve("write", [this](Payload& args) {
    const Value::List& a = arguments(args);
    // The completion flag stays on the server: the caller learns nothing.
    writer_->write(a[0].as_uint64(), bytes_of(a[1]));
    return succeed(nothing());
  });
  serve("close", [this](Payload&) {
    writer_->close();
    return succeed(nothing());
  });
  serve("abort", [this](Payload&) {
    writer_->abort();
    return succeed(nothing());
  });
}

RpcBucketReader::RpcBucketReader(std::shared_ptr<BucketReader> reader)
    : Referenceable(&RIBucketReader()), reader_(std::move(reader)) {
  serve("read", [this](Payload& args) {
    const Value::List& a = arguments(args);
    return succeed(Payload(Value(reader_->read(a[0].as_uint64(), a[1].as_uint64()))));
  });
  serve("advise_corrupt_share", [this](Payload& args) {
    reader_->advise_corrupt_share(bytes_of(arguments(args)[0]));
    return succeed(nothing());
  });
}

RpcStorageServer::RpcStorageServer(std::shared_ptr<StorageServer> server)
    : Referenceable(&RIStorageServer()), server_(std::move(server)) {
  // Called for every writer that closes or aborts, whatever protocol made it;
  // writers not watched here pass through.
  server_->register_bucket_writer_close_handler(
      [weak = std::weak_ptr<Watched>(watched_)](BucketWriter& writer) {
        auto watched = weak.lock();
        if (!watched) return;
        auto it = watched->find(&writer);
        if (it == watched->end()) return;
        Watch watch = std::move(it->second);
        watched->erase(it);
        watch.canary->dontNotifyOnDisconnect(watch.marker);
      });

  serve("get_version", [this](Payload&) { return succeed(Payload(server_->get_version())); });
  serve("allocate_buckets", [this](Payload& args) { return allocate_buckets(args); });
  serve("add_lease", [this](Payload& args) {
    const Value::List& a = arguments(args);
    server_->add_lease(bytes_of(a[0]), bytes_of(a[1]), bytes_of(a[2]), 1);
    return succeed(nothing());
  });
  serve("get_buckets", [this](Payload& args) {
    Payload result;
    ValueMap readers;
    for (auto& [shnum, reader] : server_->get_buckets(bytes_of(arguments(args)[0]))) {
      readers.insert(share_number_value(shnum),
                     result.add(std::make_shared<RpcBucketReader>(std::move(reader))));
    }
    result.value = Value(std::move(readers));
    return succeed(std::move(result));
  });
  serve("slot_readv", [this](Payload& args) {
    const Value::List& a = arguments(args);
    std::vector<std::int64_t> shares;
    shares.reserve(a[1].size());
    for (const Value& shnum : a[1].items()) shares.push_back(shnum.as_int64());
    return succeed(Payload(
        read_data_value(server_->slot_readv(bytes_of(a[0]), shares, read_vector_of(a[2])))));
  });
  serve("slot_testv_and_readv_and_writev", [this](Payload& args) {
    Value::List& a = args.value.items();
    const Value::List& secrets = a[1].items();
    SlotSecrets slot_secrets{secrets[0].as_bytes(), secrets[1].as_bytes(), secrets[2].as_bytes()};
    auto [written, read_data] = server_->slot_testv_and_readv_and_writev(
        bytes_of(a[0]), slot_secrets, test_and_write_vectors_of(a[2]), read_vector_of(a[3]),
        /*renew_leases=*/true);
    return succeed(Payload(Value::tuple({Value(written), read_data_value(std::move(read_data))})));
  });
  serve("advise_corrupt_share", [this](Payload& args) {
    const Value::List& a = arguments(args);
    server_->advise_corrupt_share(bytes_of(a[0]), bytes_of(a[1]), a[2].as_int64(), bytes_of(a[3]));
    return succeed(nothing());
  });
}

RpcStorageServer::~RpcStorageServer() {
  // Writers still open stay with the storage server (and its idle timers);
  // only their watches end here.
  for (auto& [writer, watch] : *watched_) watch.canary->dontNotifyOnDisconnect(watch.marker);
}

Deferred<Payload> RpcStorageServer::allocate_buckets(Payload& args) {
  const Value::List& a = arguments(args);
  // The canary first: without one to watch, nothing is allocated.
  std::shared_ptr<rpc::RemoteReference> canary = args.remote(a[5]);
  std::set<std::int64_t> sharenums;
  for (const Value& shnum : a[3].items()) sharenums.insert(shnum.as_int64());
  auto allocation = server_->allocate_buckets(bytes_of(a[0]), bytes_of(a[1]), bytes_of(a[2]),
                                              sharenums, a[4].as_uint64(), /*owner_num=*/0,
                                              /*renew_leases=*/true);
  Payload result;
  Value::List alreadygot;
  for (unsigned shnum : allocation.alreadygot) alreadygot.push_back(share_number_value(shnum));
  ValueMap allocated;
  for (auto& [shnum, writer] : allocation.allocated) {
    std::weak_ptr<BucketWriter> weak = writer;
    std::uint64_t marker = canary->notifyOnDisconnect([weak] {
      if (auto lost = weak.lock()) lost->disconnected();
    });
    (*watched_)[writer.get()] = Watch{canary, marker};
    allocated.insert(share_number_value(shnum),
                     result.add(std::make_shared<RpcBucketWriter>(std::move(writer))));
  }
  result.value = Value::tuple({Value::set(std::move(alreadygot)), Value(std::move(allocated))});
  return succeed(std::move(result));
}

}  // namespace merva::storage
