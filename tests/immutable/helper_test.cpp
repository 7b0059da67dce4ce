// The upload helper over an in-process grid (local_grid.hpp), with client
// readers called in process through the remote interface's schemas: the
// already-in-grid check, fetching and resuming, ciphertext left by another
// transfer, hostile readers and parameters, the statistics, and the
// client's check of the helper's results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/assisted_uploader.hpp"
#include "node/immutable/chk_uploader.hpp"
#include "node/immutable/helper.hpp"
#include "node/util/base32.hpp"
#include "tests/immutable/pattern_bytes.hpp"
#include "tests/immutable/local_grid.hpp"

namespace merva::immutable {
namespace {

using testing::LocalGrid;

using testing::pattern_bytes;

const Bytes CONVERGENCE(32, 7);
// Needed, happy and total shares, then the segment size. Three full segments take about 393,000 of
// the 400,000 bytes, so the fourth is short.
const DefaultEncodingParameters PARAMS{3, 7, 10, 131072};
constexpr std::uint64_t SIZE = 400000;  // four segments, the last one short
constexpr std::uint64_t CHUNK = CHKCiphertextFetcher::CHUNK_SIZE;

// A client reader called in process: arguments and answers are checked
// against RIEncryptedUploadable as the RPC layer checks them. `tamper` may
// change an answer on its way back; `calls` counts the calls by name.
class InProcessReader final : public IRemoteReference {
 public:
  explicit InProcessReader(std::shared_ptr<rpc::Referenceable> object)
      : object_(std::move(object)) {}

  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    // The copy lives in the coroutine's frame and keeps the object alive while the call is
    // suspended. The reader itself must live as long, since tamper is read after the wait.
    auto object = object_;
    // Counted before anything else, so calls answered by intercept are included.
    ++calls[std::string(operation)];
    // An intercepted answer skips the schema checks, the object and tamper.
    if (intercept) {
      if (std::optional<Value> answer = intercept(std::string(operation))) co_return *answer;
    }
    const rpc::RemoteInterface& ri = *object->remote_interface();
    // The arguments have to be checked here, before the next line moves them into the payload.
    const rpc::Operation& op = ri.check_call(operation, args);
    rpc::Payload payload(Value::list(std::move(args)));
    rpc::Payload result = co_await object->invoke(op, payload);
    ri.check_result(op, result.value);
    // Runs after the result check and is not checked again, so a test can hand the helper an
    // answer that breaks the schema.
    if (tamper) result.value = tamper(op.name, std::move(result.value));
    co_return result.value;
  }

  std::function<Value(const std::string&, Value)> tamper;
  // An answer given in place of the object's, or none.
  std::function<std::optional<Value>(const std::string&)> intercept;
  std::map<std::string, int> calls;

 private:
  std::shared_ptr<rpc::Referenceable> object_;
};

// One client's side of an upload of `data`: its ciphertext, hashed.
struct ClientSide {
  // Each layer wraps the one before: the plaintext is encrypted, the ciphertext hashed as it
  // passes, served through the remote interface, and called by way of the reader. The layers are
  // kept as members so that a test can ask the hasher for the client's own hashes or the remote
  // for its byte count afterwards.
  explicit ClientSide(const Bytes& data, DefaultEncodingParameters params = PARAMS) {
    auto plain = std::make_shared<Data>(data, CONVERGENCE);
    plain->set_default_encoding_parameters(params);
    encrypted = std::make_shared<EncryptAnUploadable>(plain);
    hasher = std::make_shared<CrypttextHasher>(encrypted);
    remote = std::make_shared<RemoteEncryptedUploadable>(hasher, std::make_shared<UploadStatus>());
    reader = std::make_shared<InProcessReader>(remote);
  }
  std::shared_ptr<EncryptAnUploadable> encrypted;
  std::shared_ptr<CrypttextHasher> hasher;
  std::shared_ptr<RemoteEncryptedUploadable> remote;
  std::shared_ptr<InProcessReader> reader;
};

// The whole ciphertext of `data`, as a client encrypts it.
Bytes ciphertext_of(const Bytes& data) {
  auto plain = std::make_shared<Data>(data, CONVERGENCE);
  plain->set_default_encoding_parameters(PARAMS);
  EncryptAnUploadable encrypted(plain);
  Deferred<std::vector<Bytes>> d = encrypted.read_encrypted(data.size(), false);
  util::EventLoop::current().run_until(d);
  Bytes out;
  for (const Bytes& piece : d.value()) append(out, piece);
  return out;
}

// Creates the file or replaces its contents, and closes it before returning.
void write_file(const std::filesystem::path& path, BytesView data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One helper on a fresh ten-server grid for each test, so the statistics start at zero and can be
// compared as absolute values. The helper is declared last because its constructor uses the
// directory, the grid, the secrets, the statistics and the history.
class HelperTest : public ::testing::Test {
 protected:
  HelperTest()
      : helper(std::make_shared<Helper>(std::filesystem::path(dir.path()) / "helper", grid.broker, secrets, stats,
                                        history)) {}

  // Runs the loop until the result is there; value() rethrows if the operation failed.
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d);
    return d.value();
  }
  // The name must be one that the helper reports, since the result of find is dereferenced
  // unchecked.
  std::int64_t stat(const std::string& name) {
    return helper->get_stats().find(Value(name))->as_int64();
  }
  Bytes storage_index_of(ClientSide& client) {
    return wait(client.encrypted->get_storage_index());
  }
  std::filesystem::path incoming(BytesView si) {
    return helper->incoming_dir() / to_text(util::b2a(si));
  }
  std::filesystem::path encoding(BytesView si) {
    return helper->encoding_dir() / to_text(util::b2a(si));
  }
  // Adds up the shares on all servers and, on the way, expects that no server has an unfinished
  // share left over.
  std::size_t shares_in_grid(BytesView si) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < grid.broker->servers.size(); ++i) {
      n += grid.shares_on(i, si).size();
      EXPECT_EQ(grid.incoming_entries(i), 0u) << "server " << i;
    }
    return n;
  }
  // The helper's outcome of one client's upload (the upload helper asked for).
  Deferred<HelperUploadResults> upload(ClientSide& client) {
    Helper::UploadChkAnswer answer = wait(helper->upload_chk(storage_index_of(client)));
    EXPECT_FALSE(answer.results);
    if (!answer.upload_helper) return fail<HelperUploadResults>(std::runtime_error("no helper"));
    return answer.upload_helper->upload(client.reader);
  }

  util::EventLoop loop{util::ClockKind::test};
  LocalGrid grid{10};
  tests::TempDir dir;
  std::shared_ptr<client::SecretHolder> secrets =
      std::make_shared<client::SecretHolder>(Bytes(32, 3), Bytes(32, 4));
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>();
  std::shared_ptr<client::History> history = std::make_shared<client::History>(stats);
  std::shared_ptr<Helper> helper;
};

TEST_F(HelperTest, UploadsOnceThenFindsTheFileInTheGridWithLeasesOfItsOwn) {
  const Bytes data = pattern_bytes(SIZE);
  ClientSide first(data);
  const Bytes si = storage_index_of(first);
  Helper::UploadChkAnswer a = wait(helper->upload_chk(si));
  Helper::UploadChkAnswer b = wait(helper->upload_chk(si));
  ASSERT_TRUE(a.upload_helper);
  // A second request for the same index before any transfer joins the first one's upload helper,
  // so there is also one status in the history.
  EXPECT_EQ(a.upload_helper, b.upload_helper);
  EXPECT_EQ(history->list_all_helper_statuses().size(), 1u);

  HelperUploadResults results = wait(a.upload_helper->upload(first.reader));
  EXPECT_EQ(results.pushed_shares, 10u);
  EXPECT_EQ(results.ciphertext_fetched, SIZE);
  EXPECT_EQ(results.file_size, SIZE);
  EXPECT_EQ(first.remote->bytes_sent(), SIZE);
  EXPECT_EQ(first.reader->calls["close"], 1);
  EXPECT_TRUE(results.timings.contains("cumulative_fetch"));
  EXPECT_TRUE(results.timings.contains("total_fetch"));
  // The client's own check of the answer, which throws on any disagreement. It needs the hashes
  // and parameters that this client worked out itself.
  check_helper_results(results, wait(first.hasher->finish()),
                       wait(first.encrypted->get_all_encoding_parameters()), SIZE);
  EXPECT_EQ(shares_in_grid(si), 10u);
  EXPECT_FALSE(std::filesystem::exists(encoding(si)));
  EXPECT_FALSE(std::filesystem::exists(incoming(si)));
  EXPECT_EQ(helper->active_upload_count(), 0u);
  EXPECT_FALSE(history->list_all_helper_statuses().front()->get_active());

  // The same file again: found in the grid, nothing fetched, and every
  // holder now carries a lease of the helper's beside the upload's.
  ClientSide second(data);
  // One lease on each server so far, which belongs to the upload.
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(grid.server(i).storage().get_leases(si).size(), 1u);
  }
  Helper::UploadChkAnswer found = wait(helper->upload_chk(si));
  ASSERT_TRUE(found.results);
  EXPECT_FALSE(found.upload_helper);
  EXPECT_EQ(found.results->pushed_shares, 0u);
  EXPECT_EQ(found.results->preexisting_shares, 10u);
  check_helper_results(*found.results, wait(second.hasher->finish()),
                       wait(second.encrypted->get_all_encoding_parameters()), SIZE);

  // Three requests: a, b and the repeat. Only a counts as needing an upload, since b joined it and
  // the third was found in the grid.
  EXPECT_EQ(stat("chk_upload_helper.upload_requests"), 3);
  EXPECT_EQ(stat("chk_upload_helper.upload_need_upload"), 1);
  EXPECT_EQ(stat("chk_upload_helper.upload_already_present"), 1);
  EXPECT_EQ(stat("chk_upload_helper.fetched_bytes"), static_cast<std::int64_t>(SIZE));
  EXPECT_EQ(stat("chk_upload_helper.encoded_bytes"), static_cast<std::int64_t>(SIZE));
  EXPECT_EQ(stat("chk_upload_helper.resumes"), 0);
  EXPECT_EQ(stats->counters().at(Value("chk_upload_helper.upload_requests")), Value(3));
}

TEST_F(HelperTest, DirectUploadsLeaseWithTheirOwnSecretsAndTheCheckAddsTheHelpers) {
  const Bytes data = pattern_bytes(SIZE, 99);
  auto plain = std::make_shared<Data>(data, CONVERGENCE);
  plain->set_default_encoding_parameters(PARAMS);
  // These secrets differ from the helper's (3 and 4), so the helper's lease is added as a second
  // one and does not renew the uploader's.
  auto direct = std::make_shared<CHKUploader>(
      grid.broker, std::make_shared<client::SecretHolder>(Bytes(32, 1), Bytes(32, 2)), &loop);
  auto uploaded = wait(direct->start(std::make_shared<EncryptAnUploadable>(plain)));
  const Bytes si = CHKFileVerifierURI::init_from_string(uploaded->get_verifycapstr())
                       ->storage_index();
  // Asking is enough: the helper finds the file and leaves its leases without any transfer.
  ASSERT_TRUE(wait(helper->upload_chk(si)).results);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(grid.server(i).storage().get_leases(si).size(), 2u) << "server " << i;
  }
}

TEST_F(HelperTest, AnIncomingFileOfTwoReadsIsResumedAtItsLength) {
  const Bytes data = pattern_bytes(SIZE);
  const Bytes ciphertext = ciphertext_of(data);
  ClientSide client(data);
  const Bytes si = storage_index_of(client);
  // A true prefix of the ciphertext, as an interrupted transfer would leave it.
  write_file(incoming(si), BytesView(ciphertext).first(2 * CHUNK));

  HelperUploadResults results = wait(upload(client));
  // The fetch starts at 2 * CHUNK. The helper's result, the client's count of bytes sent and the
  // statistics must all agree on the remainder.
  EXPECT_EQ(results.ciphertext_fetched, SIZE - 2 * CHUNK);
  EXPECT_EQ(client.remote->bytes_sent(), SIZE - 2 * CHUNK);
  EXPECT_EQ(stat("chk_upload_helper.resumes"), 1);
  EXPECT_EQ(stat("chk_upload_helper.fetched_bytes"), static_cast<std::int64_t>(SIZE - 2 * CHUNK));
  check_helper_results(results, wait(client.hasher->finish()),
                       wait(client.encrypted->get_all_encoding_parameters()), SIZE);
  EXPECT_EQ(shares_in_grid(si), 10u);
}

TEST_F(HelperTest, AnEncodingFileLeftBehindIsEncodedWithoutAnyRead) {
  const Bytes data = pattern_bytes(SIZE);
  ClientSide client(data);
  const Bytes si = storage_index_of(client);
  // A file in the encoding directory stands for a finished fetch, so the helper goes straight to
  // encoding.
  write_file(encoding(si), ciphertext_of(data));

  HelperUploadResults results = wait(upload(client));
  // The subscript gives 0 for an operation that was never called.
  EXPECT_EQ(client.reader->calls["read_encrypted"], 0);
  EXPECT_EQ(results.ciphertext_fetched, 0u);
  EXPECT_EQ(shares_in_grid(si), 10u);
  check_helper_results(results, wait(client.hasher->finish()),
                       wait(client.encrypted->get_all_encoding_parameters()), SIZE);
}

TEST_F(HelperTest, CiphertextLeftByAnotherTransferIsCheckedAndNeverReachesTheGrid) {
  const Bytes data = pattern_bytes(SIZE);
  struct Case {
    const char* name;
    bool complete;  // left as a complete encoding file, else a partial incoming one
  };
  for (Case c : {Case{"incoming", false}, Case{"encoding", true}}) {
    SCOPED_TRACE(c.name);
    ClientSide victim(data);
    const Bytes si = storage_index_of(victim);
    Bytes poison = ciphertext_of(data);
    // The partial case keeps the first two chunks, so the helper resumes behind the damage and
    // never fetches the bad byte again.
    if (!c.complete) poison.resize(2 * CHUNK);
    // A single altered byte, with the length still right, so only the hashes can tell.
    poison[1000] ^= 0x55;
    write_file(c.complete ? encoding(si) : incoming(si), poison);

    Deferred<HelperUploadResults> d = upload(victim);
    loop.run_until(d);
    ASSERT_TRUE(d.failed());
    // The failure has a type of its own, and both files are removed with it. If one stayed behind,
    // each later upload of this file would start from it and fail again.
    EXPECT_THROW(d.value(), CiphertextMismatchError);
    EXPECT_EQ(shares_in_grid(si), 0u);
    EXPECT_FALSE(std::filesystem::exists(incoming(si)));
    EXPECT_FALSE(std::filesystem::exists(encoding(si)));
    EXPECT_EQ(helper->active_upload_count(), 0u);

    // The next upload fetches the file afresh.
    ClientSide again(data);
    HelperUploadResults results = wait(upload(again));
    EXPECT_EQ(results.ciphertext_fetched, SIZE);
    EXPECT_EQ(shares_in_grid(si), 10u);
    // Both cases use the same data, so the shares must go, or the next round would find the file
    // in the grid and get no upload helper.
    for (std::size_t i = 0; i < 10; ++i) {
      for (auto& [shnum, path] : grid.server(i).storage().get_shares(si)) {
        std::filesystem::remove(path);
      }
    }
  }
}

TEST_F(HelperTest, AnIncomingFileLongerThanTheFileIsDiscarded) {
  const Bytes data = pattern_bytes(SIZE);
  ClientSide client(data);
  const Bytes si = storage_index_of(client);
  // One byte too long to be a prefix of this file. It is thrown away and the fetch starts at 0,
  // which does not count as a resume.
  write_file(incoming(si), pattern_bytes(SIZE + 1, 5));

  HelperUploadResults results = wait(upload(client));
  EXPECT_EQ(results.ciphertext_fetched, SIZE);
  EXPECT_EQ(stat("chk_upload_helper.resumes"), 0);
  EXPECT_EQ(shares_in_grid(si), 10u);
}

TEST_F(HelperTest, HostileReadersFailTheFetchWithAClearErrorAndLeaveTheGridAlone) {
  struct Case {
    const char* name;
    std::function<Value(const std::string&, Value)> tamper;
    std::function<std::optional<Value>(const std::string&)> intercept;
    const char* error;
  };
  const Case cases[] = {
      {"a read longer than asked",
       [](const std::string& op, Value v) {
         if (op == "read_encrypted") v.items().push_back(Value(Bytes(1, 0)));
         return v;
       },
       nullptr, "ran out of assisted uploaders, last failure was read_encrypted gave"},
      {"empty reads", nullptr,
       [](const std::string& op) -> std::optional<Value> {
         if (op == "read_encrypted") return Value::list();
         return std::nullopt;
       },
       "the client sent no ciphertext in 4 reads in a row at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case goes into the seed, so each case has its own file and cannot resume
    // from what another left behind.
    const Bytes data = pattern_bytes(SIZE, 7 + static_cast<std::uint32_t>(&c - cases));
    ClientSide client(data);
    const Bytes si = storage_index_of(client);
    client.reader->tamper = c.tamper;
    client.reader->intercept = c.intercept;
    Deferred<HelperUploadResults> d = upload(client);
    loop.run_until(d);
    ASSERT_TRUE(d.failed());
    try {
      d.value();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The helper gives up after four empty reads in a row, so a client that sends nothing cannot
    // keep it asking for ever.
    EXPECT_LE(client.reader->calls["read_encrypted"], 4);
    EXPECT_EQ(shares_in_grid(si), 0u);
    EXPECT_EQ(helper->active_upload_count(), 0u);
  }
}

TEST_F(HelperTest, ClientParametersAreCheckedBeforeEncoding) {
  const EncodingParameters good{3, 7, 10, 131073};
  EXPECT_NO_THROW(check_client_parameters(good));
  EXPECT_NO_THROW(check_client_parameters({1, 1, 1, 1}));
  // The upper limits themselves are accepted: 256 shares, and the largest segment size for that
  // many needed shares.
  EXPECT_NO_THROW(check_client_parameters({256, 256, 256, helper_max_segment_size(256)}));
  // Each entry breaks one rule: no needed shares, happy below needed (2 < 3), total below happy (6
  // < 7), more than 256 shares, an empty segment, and a segment above the limit. The last adds 3
  // to the limit, so that it exceeds it by a whole step of the 3 needed shares.
  const EncodingParameters bad[] = {
      {0, 7, 10, 131073},  {3, 2, 10, 131073}, {3, 7, 6, 131073},
      {3, 7, 257, 131073}, {3, 7, 10, 0},      {3, 7, 10, helper_max_segment_size(3) + 3},
  };
  for (const EncodingParameters& p : bad) {
    EXPECT_THROW(check_client_parameters(p), std::invalid_argument)
        << p.k << " " << p.happy << " " << p.n << " " << p.segment_size;
  }

  // A client that asks for 300 shares: nothing is encoded.
  const Bytes data = pattern_bytes(SIZE, 3);
  ClientSide client(data);
  const Bytes si = storage_index_of(client);
  // Item 2 of the answer is the total number of shares. It passes the reader unchecked, so the
  // refusal has to come from the helper.
  client.reader->tamper = [](const std::string& op, Value v) {
    if (op == "get_all_encoding_parameters") v.items()[2] = Value(300);
    return v;
  };
  Deferred<HelperUploadResults> d = upload(client);
  loop.run_until(d);
  ASSERT_TRUE(d.failed());
  EXPECT_THROW(d.value(), std::invalid_argument);
  EXPECT_EQ(shares_in_grid(si), 0u);
  // The ciphertext fetched stays for a retry.
  EXPECT_TRUE(std::filesystem::exists(encoding(si)));
}

TEST_F(HelperTest, StatisticsCountOnlyStorageIndexFilesAndTheHelpersFilesAreOwnerOnly) {
  struct stat st {};
  for (const std::filesystem::path& d :
       {std::filesystem::path(dir.path()) / "helper", helper->incoming_dir(), helper->encoding_dir()}) {
    // The mask keeps the permission bits: 0700 for the directories here, 0600 for the partial file
    // below.
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A 16-byte storage index takes 26 base32 characters (128 bits at 5 each, rounded up).
  const std::string si_name(26, 'a');
  write_file(helper->incoming_dir() / si_name, Bytes(100));
  // This name, the upper-case one and the one with a suffix are no storage indexes. They are ten
  // times as large as the proper file, so counting any of them would show in the sizes.
  write_file(helper->incoming_dir() / "notes.txt", Bytes(1000));
  write_file(helper->incoming_dir() / std::string(26, 'A'), Bytes(1000));
  write_file(helper->encoding_dir() / (si_name + ".tmp"), Bytes(1000));
  // Set back 49 hours, the file counts towards incoming_size_old as well as the plain size.
  const auto old = std::filesystem::last_write_time(helper->incoming_dir() / si_name) -
                   std::chrono::hours(49);
  std::filesystem::last_write_time(helper->incoming_dir() / si_name, old);
  EXPECT_EQ(stat("chk_upload_helper.incoming_count"), 1);
  EXPECT_EQ(stat("chk_upload_helper.incoming_size"), 100);
  EXPECT_EQ(stat("chk_upload_helper.incoming_size_old"), 100);
  EXPECT_EQ(stat("chk_upload_helper.encoding_count"), 0);
  EXPECT_EQ(stat("chk_upload_helper.active_uploads"), 0);

  // A stalled fetch leaves its partial file owner-only.
  ClientSide client(pattern_bytes(SIZE));
  const Bytes si = storage_index_of(client);
  // The counter lives in the closure: the first read goes through and the second throws, which
  // leaves exactly one chunk on disk.
  client.reader->tamper = [n = 0](const std::string& op, Value v) mutable {
    if (op == "read_encrypted" && ++n > 1) throw rpc::DeadReferenceError("client gone");
    return v;
  };
  Deferred<HelperUploadResults> d = upload(client);
  loop.run_until(d);
  // The lost connection reaches the caller as this error and not as the DeadReferenceError thrown
  // by the reader.
  EXPECT_THROW(d.value(), NotEnoughWritersError);
  ASSERT_EQ(::stat(incoming(si).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(CHUNK));
}

TEST_F(HelperTest, TheCheckIgnoresImpossibleShareNumbersAndSilentServers) {
  const Bytes data = pattern_bytes(SIZE, 21);
  ClientSide client(data);
  const Bytes si = storage_index_of(client);
  wait(upload(client));
  // Share 9 gone, and a share 10 that a file of 10 shares cannot have.
  for (std::size_t i = 0; i < 10; ++i) {
    for (auto& [shnum, path] : grid.server(i).storage().get_shares(si)) {
      if (shnum == 9) {
        // The storage server takes the share number from the file name, so a rename turns share 9
        // into share 10. There are still ten share files, but just nine numbers that count.
        std::filesystem::rename(path, std::filesystem::path(path).parent_path() / "10");
      }
    }
  }
  Helper::UploadChkAnswer answer = wait(helper->upload_chk(si));
  EXPECT_FALSE(answer.results);
  // With one share short the file is not treated as present, and the client is offered an upload.
  ASSERT_TRUE(answer.upload_helper);

  // A server that never answers makes the check wait no longer than its
  // time-out, then counts as holding nothing.
  const Bytes other_data = pattern_bytes(SIZE, 22);
  ClientSide other(other_data);
  const Bytes other_si = storage_index_of(other);
  wait(upload(other));
  grid.server(0).adapter().mode = testing::Mode::hang;
  Deferred<Helper::UploadChkAnswer> d = helper->upload_chk(other_si);
  // Lets the other servers answer. The check must still be pending, as server 0 has not.
  loop.poll();
  EXPECT_FALSE(d.called());
  // The loop runs on a test clock, so the time-out passes at once. Without server 0 and its share
  // the file is incomplete, and no results are given.
  loop.advance(SERVER_QUERY_TIMEOUT);
  loop.run_until(d);
  EXPECT_FALSE(d.value().results);
  grid.server(0).adapter().mode = testing::Mode::normal;
}

TEST_F(HelperTest, TheClientReaderGoesForwardOnlyAndSendsOnlyWhatItServes) {
  ClientSide client(pattern_bytes(SIZE));
  const Bytes ciphertext = ciphertext_of(pattern_bytes(SIZE));
  // A resuming helper starts past 0. The two chunks skipped are still encrypted and hashed on the
  // client's side but not sent, so bytes_sent is one chunk while the position is three.
  std::vector<Bytes> got = wait(client.remote->read_encrypted(2 * CHUNK, CHUNK));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Bytes(ciphertext.begin() + 2 * CHUNK, ciphertext.begin() + 3 * CHUNK));
  EXPECT_EQ(client.remote->bytes_sent(), CHUNK);
  EXPECT_EQ(client.remote->position(), 3 * CHUNK);
  // The position is now 3 * CHUNK and the reader cannot go back, so an earlier offset is refused.
  Deferred<std::vector<Bytes>> back = client.remote->read_encrypted(CHUNK, CHUNK);
  loop.run_until(back);
  EXPECT_THROW(back.value(), std::invalid_argument);
  // A read past the end gives what is left, and the hashes cover it all.
  got = wait(client.remote->read_encrypted(3 * CHUNK, UINT64_MAX));
  EXPECT_EQ(got[0].size(), SIZE - 3 * CHUNK);
  CrypttextHashes hashes = wait(client.remote->get_crypttext_hashes());
  // Equal to the hash of the complete ciphertext, although the first two chunks were never sent.
  EXPECT_EQ(hashes.crypttext_hash, util::crypttext_hash(ciphertext));
}

// --- The client's check of the helper's results ---------------------------------------

class HelperResultsCheck : public ::testing::Test {
 protected:
  HelperResultsCheck() {
    own = {Bytes(32, 0xc1), Bytes(32, 0xc2)};
    UEBData ueb{{"codec_name", to_bytes("crs")},         {"crypttext_hash", own.crypttext_hash},
                {"crypttext_root_hash", own.crypttext_root_hash},
                {"needed_shares", std::uint64_t{3}},     {"num_segments", std::uint64_t{1}},
                {"segment_size", std::uint64_t{1002}},   {"share_root_hash", Bytes(32, 9)},
                {"size", std::uint64_t{1000}},           {"total_shares", std::uint64_t{10}}};
    results.uri_extension_data = ueb_value_map(ueb);
    // Hash and value map come from the same block here, and set() later changes the map alone.
    results.uri_extension_hash = util::uri_extension_hash(pack_extension(ueb));
    for (ShareNumber s = 0; s < 10; ++s) results.sharemap[s] = {Bytes(20, static_cast<uint8_t>(s))};
  }
  // Replaces one value of the block and leaves the reported hash as it was.
  void set(std::string_view key, Value value) {
    results.uri_extension_data->insert_or_assign(Value(key), std::move(value));
  }

  CrypttextHashes own;
  // 1002 is the first multiple of the 3 needed shares that holds the 1000 bytes, so the file is
  // one segment.
  EncodingParameters params{3, 7, 10, 1002};
  HelperUploadResults results;
};

TEST_F(HelperResultsCheck, ResultsOfAnotherFileOrParametersAreRefused) {
  EXPECT_NO_THROW(check_helper_results(results, own, params, 1000));
  struct Case {
    const char* key;
    Value value;
    const char* error;
  };
  // Every case also upsets the block's hash. The first six must still be reported by field, as
  // they contradict something the client knows. The client has no share root hash of its own to
  // compare, so the last is caught by the hash alone.
  const Case cases[] = {
      {"needed_shares", Value(2), "needed_shares is 2"},
      {"total_shares", Value(9), "total_shares is 9"},
      {"segment_size", Value(1000), "segment_size is 1000"},
      {"size", Value(999), "size is 999"},
      {"crypttext_hash", Value(Bytes(32, 1)), "crypttext_hash"},
      {"crypttext_root_hash", Value(Bytes(32, 1)), "crypttext_root_hash"},
      // The block changed under the same reported hash.
      {"share_root_hash", Value(Bytes(32, 8)), "not the hash of its URI extension block"},
  };
  for (const Case& c : cases) {
    // The saved copy is put back after each case, so that the changes do not pile up.
    HelperUploadResults saved = results;
    set(c.key, c.value);
    try {
      check_helper_results(results, own, params, 1000);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const HelperResultsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    results = saved;
  }
  // Without the block there is nothing to compare, and that counts as a refusal too.
  results.uri_extension_data.reset();
  EXPECT_THROW(check_helper_results(results, own, params, 1000), HelperResultsError);
}

TEST_F(HelperResultsCheck, TheSharesReportedMustReachTheClientsHappiness) {
  // Ten shares on six servers, and on a seventh a share number the file
  // cannot have.
  results.sharemap.clear();
  for (ShareNumber s = 0; s < 10; ++s) {
    // The remainder puts ten shares on servers 0 to 5, a happiness of 6 where 7 is asked.
    results.sharemap[s] = {Bytes(20, static_cast<std::uint8_t>(s % 6))};
  }
  // Counting this share would bring in a seventh server and let the results pass, so numbers of 10
  // and above have to be ignored.
  results.sharemap[200] = {Bytes(20, 50)};
  EXPECT_THROW(check_helper_results(results, own, params, 1000), UploadUnhappinessError);

  // An older helper's share map says nothing; its server map still counts.
  results.sharemap.clear();
  results.sharemap_in_older_form = true;
  // With the share map disregarded and the server map still empty, no server counts.
  EXPECT_THROW(check_helper_results(results, own, params, 1000), UploadUnhappinessError);
  // One share on each of ten servers gives a happiness of 10, which satisfies the 7.
  for (ShareNumber s = 0; s < 10; ++s) results.servermap[Bytes(20, static_cast<std::uint8_t>(s))] = {s};
  EXPECT_NO_THROW(check_helper_results(results, own, params, 1000));
}

}  // namespace
}  // namespace merva::immutable
