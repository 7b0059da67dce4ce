// The HTTPS storage protocol end to end: a storage node in a child process,
// driven over loopback by the client of this process. Every route, its
// statuses, the secret and authorization checks, and the CDDL limits.
#include "node/storage/http_server.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/core/remote_interfaces.hpp"
#include "node/storage/common.hpp"
#include "node/storage/http_schema.hpp"
#include "node/util/cbor.hpp"
#include "tests/storage/http_test_util.hpp"

namespace merva::storage {
namespace {

using testing::connect;
using testing::HttpNode;
using testing::run;

// Equal fill and size give equal secrets, so a test picks the right or the wrong secret by its
// fill byte alone. Upload secrets are also used with 20 bytes.
Bytes secret(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }
// The node keeps its shares from one test to the next, so a new test should take a fill byte that
// no other test uses.
Bytes si_of(std::uint8_t fill) { return Bytes(16, fill); }
// Byte i is seed + 7 * i modulo 256, so neighbouring bytes differ and a read from a slightly wrong
// offset shows up. With seed 3, byte 20 is 3 + 140 = 143.
Bytes data_of(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}
std::string si_path(BytesView si) { return si_to_human_readable(si); }

// The most a process has held resident (VmHWM), in bytes.
std::uint64_t peak_resident(pid_t pid) {
  // The kernel reports this figure in kB after the six characters of "VmHWM:". std::stoull skips
  // the blanks and stops at the unit, so a line with 2048 kB gives 2097152.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  // Reached when the status file cannot be opened, for instance because the process is gone, or
  // has no such line.
  return 0;
}

// One node process serves the whole suite, while each test gets an event loop and client of its
// own. Whatever a test stores stays on the node for the tests after it.
class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new HttpNode(); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  HttpServerTest()
      : client_(connect(loop_, node_->nurl())),
        general_(client_),
        immutables_(client_),
        mutables_(client_) {}

  // Inside the class this name hides the imported function of the same name, hence the qualified
  // call. decltype(auto) passes on the exact return type, including a reference.
  template <class T>
  decltype(auto) run(const Deferred<T>& d) {
    return testing::run(loop_, d);
  }

  // The status of a call that fails with ClientException.
  template <class T>
  int status_of(const Deferred<T>& d) {
    // The loop has to run first, so that the call has its outcome before value() is asked for it.
    // A failed call throws there, and an exception other than ClientException escapes and fails
    // the test.
    loop_.run_until(d, 30);
    try {
      d.value();
    } catch (const ClientException& e) {
      return e.code();
    }
    // The call succeeded. No HTTP status is 0, so a test that expects a refusal fails here instead
    // of passing by accident.
    return 0;
  }

  // Gives back the answer whatever its status, where the typed clients throw. Tests use it to look
  // at headers and bodies, and to send requests the typed clients would not build.
  HttpAnswer raw(std::string method, std::string path, RequestOptions options = {}) {
    return run(client_->request(std::move(method), std::move(path), std::move(options)));
  }

  // Allocates `shares` of `size` bytes under si with upload secret `upload`.
  ImmutableCreateResult allocate(BytesView si, std::set<ShareNumber> shares, std::uint64_t size,
                                 Bytes upload = secret(9)) {
    // The lease secrets are fixed at fills 1 and 2, so callers vary only the upload secret. Its
    // default, fill 9, is the one upload() writes with.
    return run(immutables_.create(Bytes(si.begin(), si.end()), std::move(shares), size,
                                  std::move(upload), secret(1), secret(2)));
  }

  // Writes all the data as a single chunk at offset 0, which completes the share. The ASSERT
  // leaves only this helper when it fails; the calling test carries on.
  void upload(BytesView si, ShareNumber shnum, const Bytes& data) {
    allocate(si, {shnum}, data.size());
    auto progress =
        run(immutables_.write_share_chunk(Bytes(si.begin(), si.end()), shnum, secret(9), 0, data));
    ASSERT_TRUE(progress.finished);
  }

  static HttpNode* node_;
  // The order of these members matters: they are initialized as declared, client_ is connected on
  // loop_, and the three wrappers are built from client_. Destruction runs in reverse, so the loop
  // goes last of them.
  util::EventLoop loop_;
  std::shared_ptr<StorageClient> client_;
  StorageClientGeneral general_;
  StorageClientImmutables immutables_;
  StorageClientMutables mutables_;
};

HttpNode* HttpServerTest::node_ = nullptr;

TEST_F(HttpServerTest, VersionHasTheServerNumbersAndTheClientFlags) {
  Value version = run(general_.get_version());
  const Value& storage = version.at(Value(storage_protocol_v1()));
  EXPECT_TRUE(storage.at(Value(to_bytes("maximum-immutable-share-size"))).is_integer());
  EXPECT_TRUE(storage.at(Value(to_bytes("available-space"))).is_integer());
  EXPECT_EQ(storage.at(Value(to_bytes("fills-holes-with-zero-bytes"))), Value(true));
  // Three entries come from the wire, as checked below, so the client adds the other four itself.
  EXPECT_EQ(storage.as_map().size(), 7u);
  EXPECT_TRUE(version.at(Value(to_bytes("application-version"))).is_bytes());
  // The wire answer itself holds only the three numbers.
  HttpAnswer answer = raw("GET", "/storage/v1/version");
  Value wire = util::cbor::decode(answer.body);
  EXPECT_EQ(wire.at(Value(storage_protocol_v1())).as_map().size(), 3u);
}

TEST_F(HttpServerTest, PartialWritesAnswerTheMissingRangesThenComplete) {
  Bytes si = si_of(0x10);
  Bytes data = data_of(100, 3);
  auto created = allocate(si, {0, 1}, 100);
  EXPECT_EQ(created.allocated, (std::set<ShareNumber>{0, 1}));
  EXPECT_TRUE(created.already_have.empty());

  // Sends a slice of `data` at the offset it has there, so overlapping writes made through this
  // lambda agree with each other.
  auto write = [&](std::uint64_t offset, std::uint64_t length) {
    return run(immutables_.write_share_chunk(
        si, 0, secret(9), offset, Bytes(data.begin() + offset, data.begin() + offset + length)));
  };
  // Covers bytes 10 to 29 of 100. What is missing is given as offset and length: 10 bytes from 0,
  // and 70 bytes from 30.
  auto progress = write(10, 20);
  EXPECT_FALSE(progress.finished);
  EXPECT_EQ(progress.required, util::Spans({{0, 10}, {30, 70}}));
  // Overlapping with identical bytes is fine; different bytes are a conflict.
  EXPECT_FALSE(write(0, 15).finished);
  Bytes other(5, 0xee);
  // Bytes 20 to 24 were written by the first call and hold 143, 150 and so on, not 0xee. The final
  // read equals `data`, so the refused write left them alone.
  EXPECT_EQ(status_of(immutables_.write_share_chunk(si, 0, secret(9), 20, other)), 409);
  progress = write(30, 70);
  EXPECT_TRUE(progress.finished);
  EXPECT_FALSE(progress.required);

  // Done: writing again is 404, aborting 405; the share reads back.
  EXPECT_EQ(status_of(immutables_.write_share_chunk(si, 0, secret(9), 0, Bytes{1})), 404);
  EXPECT_EQ(status_of(immutables_.abort_upload(si, 0, secret(9))), 405);
  EXPECT_EQ(run(immutables_.read_share_chunk(si, 0, 0, 100)), data);
  // Share 1 was allocated but received no bytes, so it is neither listed here nor reported as
  // already held below.
  EXPECT_EQ(run(immutables_.list_shares(si)), (std::set<ShareNumber>{0}));
  auto again = allocate(si, {0, 1}, 100);
  EXPECT_EQ(again.already_have, (std::set<ShareNumber>{0}));
}

TEST_F(HttpServerTest, UploadSecretsBindSharesToTheirUploader) {
  Bytes si = si_of(0x11);
  allocate(si, {0}, 10, secret(0x31, 20));
  allocate(si, {1}, 10, secret(0x32, 20));
  // Each share was allocated with its own secret, and each is now approached with the secret of
  // the other: first a write to share 0, then an abort of share 1.
  EXPECT_EQ(status_of(immutables_.write_share_chunk(si, 0, secret(0x32, 20), 0, Bytes(10, 1))),
            401);
  EXPECT_EQ(status_of(immutables_.abort_upload(si, 1, secret(0x31, 20))), 401);
  run(immutables_.abort_upload(si, 1, secret(0x32, 20)));
  // An aborted upload is forgotten, so even its own secret gets 404. That differs from the 405 for
  // aborting a share that is complete.
  EXPECT_EQ(status_of(immutables_.abort_upload(si, 1, secret(0x32, 20))), 404);
  EXPECT_TRUE(
      run(immutables_.write_share_chunk(si, 0, secret(0x31, 20), 0, Bytes(10, 1))).finished);
  // The aborted share can be allocated anew.
  EXPECT_EQ(allocate(si, {1}, 10).allocated, (std::set<ShareNumber>{1}));
}

TEST_F(HttpServerTest, WriteRangesAreCheckedBeforeTheUploadSecret) {
  Bytes si = si_of(0x12);
  allocate(si, {0}, 10);
  struct Case {
    std::optional<std::string> content_range;
    unsigned status;
  };
  // The secret sent is wrong on purpose. A bad range answered with 416 shows that the range was
  // judged first; only the well-formed range gets as far as the 401. Its 0-4 is inclusive and
  // matches the five bytes of data.
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, 416},
                                                   {"items 0-4/*", 416},
                                                   {"bytes 0-4", 416},
                                                   {"bytes 4-2/*", 416},
                                                   {"bytes 0-4/*", 401}}) {
    RequestOptions options;
    options.upload_secret = secret(0x55);  // not the uploader's
    options.data = Bytes(5, 1);
    if (c.content_range) options.headers.emplace_back("Content-Range", *c.content_range);
    EXPECT_EQ(raw("PATCH", "/storage/v1/immutable/" + si_path(si) + "/0", options).status, c.status)
        << c.content_range.value_or("none");
  }
  // A missing upload-secret header is refused first, with 400.
  RequestOptions options;
  // There is no Content-Range either, which gave 416 above when a secret was present, so a 400
  // here shows that the secret header is looked at earlier still.
  options.data = Bytes(5, 1);
  EXPECT_EQ(raw("PATCH", "/storage/v1/immutable/" + si_path(si) + "/0", options).status, 400u);
}

TEST_F(HttpServerTest, RangedReads) {
  Bytes si = si_of(0x13);
  Bytes data = data_of(60, 1);
  upload(si, 3, data);
  std::string path = "/storage/v1/immutable/" + si_path(si) + "/3";
  auto get = [&](std::optional<std::string> range) {
    RequestOptions options;
    if (range) options.headers.emplace_back("Range", *range);
    return raw("GET", path, options);
  };
  // Range ends are inclusive. The share has 60 bytes, so 0-99 is cut to 0-59 and still answered as
  // partial content.
  HttpAnswer clamped = get("bytes=0-99");
  EXPECT_EQ(clamped.status, 206u);
  EXPECT_EQ(clamped.header("Content-Range"), "bytes 0-59/*");
  EXPECT_EQ(clamped.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(clamped.body, data);
  HttpAnswer middle = get("bytes=10-19");
  EXPECT_EQ(middle.status, 206u);
  EXPECT_EQ(middle.body, Bytes(data.begin() + 10, data.begin() + 20));
  // The first byte asked for is just past the end, so there is nothing to send and the status is
  // 204, not an error. Open-ended ranges, several ranges and units other than bytes are refused
  // with 416.
  EXPECT_EQ(get("bytes=60-70").status, 204u);
  EXPECT_EQ(get("bytes=5-").status, 416u);
  EXPECT_EQ(get("bytes=0-1,4-5").status, 416u);
  EXPECT_EQ(get("items=0-5").status, 416u);
  HttpAnswer whole = get(std::nullopt);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, data);
  // Through the client: 204 is empty, 200 is refused.
  EXPECT_EQ(run(immutables_.read_share_chunk(si, 3, 60, 10)), Bytes());
  // The client takes an offset and a length: 100 bytes from 50 run past the end at 60, and the ten
  // that exist come back.
  EXPECT_EQ(run(immutables_.read_share_chunk(si, 3, 50, 100)),
            Bytes(data.begin() + 50, data.end()));
  EXPECT_EQ(status_of(immutables_.read_share_chunk(si, 4, 0, 10)), 404);
}

TEST_F(HttpServerTest, LargeSharesStreamInPieces) {
  Bytes si = si_of(0x14);
  Bytes data = data_of(300000, 5);
  allocate(si, {0}, data.size());
  EXPECT_TRUE(run(immutables_.write_share_chunk(si, 0, secret(9), 0, data)).finished);
  EXPECT_EQ(run(immutables_.read_share_chunk(si, 0, 0, data.size())), data);
  // This read starts and ends inside the share, at 70000 and 170000, so the pieces have to be cut
  // at both ends.
  EXPECT_EQ(run(immutables_.read_share_chunk(si, 0, 70000, 100000)),
            Bytes(data.begin() + 70000, data.begin() + 170000));
}

// Reads of several large pieces come back whole and in order, small ones
// between them too: the answer is written around the read data.
TEST_F(HttpServerTest, LargeReadVectorAnswersComeWhole) {
  Bytes si = si_of(0x21);
  Bytes we = secret(0x41);
  TestAndWriteVectorsForShares write;
  for (ShareNumber shnum : {0, 1, 2}) {
    Bytes data(300000);
    // Adding the share number makes the three shares differ, so data returned under the wrong
    // share is noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 7 + shnum);
    write[shnum].write = {{0, std::move(data)}};
  }
  ASSERT_TRUE(
      run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), write, {})).success);
  // A three-byte read sits between large ones, and the last one asks for 100 bytes where only 10
  // are left.
  ReadVector reads{{0, 100000}, {5, 3}, {150000, 150000}, {299990, 100}};
  // No tests and no writes are sent, yet the reads are answered for all three shares stored under
  // the index.
  TestAndWriteVectorsForShares none;
  auto result = run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), none, reads));
  ASSERT_EQ(result.reads.size(), 3u);
  for (const auto& [shnum, pieces] : result.reads) {
    const Bytes data = write.at(shnum).write.at(0).second.read();
    // An ASSERT, since the loop below indexes `pieces` by the positions in `reads`.
    ASSERT_EQ(pieces.size(), reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto [offset, length] = reads[i];
      // Applies the same cut at the end of the share that the server makes: 299990 + 100 is
      // 300090, which becomes 300000.
      const std::uint64_t end = std::min<std::uint64_t>(offset + length, data.size());
      EXPECT_EQ(pieces[i], Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                 data.begin() + static_cast<std::ptrdiff_t>(end)))
          << shnum << " " << i;
    }
  }
}

TEST_F(HttpServerTest, MutableReadTestWrite) {
  Bytes si = si_of(0x20);
  Bytes we = secret(0x41);
  TestAndWriteVectorsForShares first;
  first[0].write = {{0, to_bytes("hello world")}};
  first[1].write = {{0, to_bytes("second")}};
  auto result = run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), first, {}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(run(mutables_.list_shares(si)), (std::set<ShareNumber>{0, 1}));

  // A failing test writes nothing and still reads.
  TestAndWriteVectorsForShares failing;
  // A test gives offset, length and expected bytes. The share starts with "hello", so the
  // comparison with "HELLO" fails. That is reported as success being false in a normal answer, not
  // as an error status.
  failing[0].test = {{0, 5, to_bytes("HELLO")}};
  failing[0].write = {{0, to_bytes("XXXXX")}};
  result = run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), failing, {{0, 5}}));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.reads.at(0), std::vector<Bytes>{to_bytes("hello")});
  TestAndWriteVectorsForShares passing;
  passing[0].test = {{0, 5, to_bytes("hello")}};
  passing[0].write = {{0, to_bytes("HELLO")}};
  result = run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), passing, {{6, 5}}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.reads.at(0), std::vector<Bytes>{to_bytes("world")});
  // The passing write replaced only the first five bytes; the rest of the share is kept.
  EXPECT_EQ(run(mutables_.read_share_chunk(si, 0, 0, 11)), to_bytes("HELLO world"));
  EXPECT_EQ(run(mutables_.read_share_chunk(si, 0, 6, 100)), to_bytes("world"));

  // A wrong write enabler is 401, and changes nothing.
  EXPECT_EQ(status_of(mutables_.read_test_write_chunks(si, secret(0x42), secret(1), secret(2),
                                                       passing, {})),
            401);
  // New length 0 deletes the share.
  TestAndWriteVectorsForShares remove;
  remove[1].new_length = 0;
  run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), remove, {}));
  EXPECT_EQ(run(mutables_.list_shares(si)), (std::set<ShareNumber>{0}));

  HttpAnswer missing = raw("GET", "/storage/v1/mutable/" + si_path(si) + "/7");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("Content-Type"), "application/octet-stream");
}

// Bodies above the in-memory size are spooled and decoded from the spool: a
// large legal write goes through, and a body of 16 MiB that is one flat
// array of one-byte items (over 100 bytes each, decoded) is refused within
// the decoder's budget, before anything is validated or written.
TEST_F(HttpServerTest, LargeReadTestWriteBodiesAreDecodedFromASpoolWithinTheBudget) {
  // LargeReadVectorAnswersComeWhole writes to this index too, so the write enabler has to be the
  // same here; a different one would be answered with 401.
  Bytes si = si_of(0x21);
  Bytes we = secret(0x41);
  Bytes large = data_of(3u << 20, 5);
  TestAndWriteVectorsForShares write;
  write[0].write = {{0, large}};
  EXPECT_TRUE(
      run(mutables_.read_test_write_chunks(si, we, secret(1), secret(2), write, {})).success);
  EXPECT_EQ(run(mutables_.read_share_chunk(si, 0, (3u << 20) - 10, 10)),
            Bytes(large.end() - 10, large.end()));

  constexpr std::size_t ITEMS = std::size_t(16) << 20;
  Bytes flat = {0x9a};
  // CBOR lengths are big-endian, so the highest byte goes first: 16777216 is 0x01000000 and is
  // written as 01 00 00 00. Each zero byte added after that is one complete item, the integer 0.
  for (int i = 3; i >= 0; --i) flat.push_back(static_cast<std::uint8_t>(ITEMS >> (8 * i)));
  flat.resize(flat.size() + ITEMS, 0x00);
  // The peak only ever rises, so the difference taken at the end is what the node's maximum grew
  // by during this request.
  std::uint64_t before = peak_resident(node_->pid());
  RequestOptions options;
  options.write_enabler_secret = we;
  options.lease_renew_secret = secret(1);
  options.lease_cancel_secret = secret(2);
  options.data = std::move(flat);
  options.headers = {{"Content-Type", "application/cbor"}};
  HttpAnswer answer =
      raw("POST", "/storage/v1/mutable/" + si_path(si_of(0x22)) + "/read-test-write", options);
  EXPECT_EQ(answer.status, 400u);
  // The refused request went to index 0x22, not to `si`, and the empty list shows that it stored
  // no share there.
  EXPECT_EQ(run(mutables_.list_shares(si_of(0x22))), (std::set<ShareNumber>{}));
  // Decoded whole, the array took 1.8 GB; now the budget (32 MiB, up to three
  // times that while a vector grows) and the sanitizer's shadow of it.
  EXPECT_LT(peak_resident(node_->pid()) - before, std::uint64_t(400) << 20);
}

TEST_F(HttpServerTest, LeasesNeedAShare) {
  Bytes si = si_of(0x30);
  EXPECT_EQ(status_of(general_.add_or_renew_lease(si, secret(5), secret(6))), 404);
  upload(si, 0, data_of(10, 1));
  run(general_.add_or_renew_lease(si, secret(5), secret(6)));
  // The same two secrets again: adding the lease and renewing it must both succeed.
  run(general_.add_or_renew_lease(si, secret(5), secret(6)));
}

TEST_F(HttpServerTest, CorruptionAdvisoriesAreRecordedForExistingShares) {
  Bytes si = si_of(0x31);
  upload(si, 2, data_of(10, 1));
  run(immutables_.advise_corrupt_share(si, 2, "block hash mismatch"));
  EXPECT_EQ(status_of(immutables_.advise_corrupt_share(si, 5, "no such share")), 404);
  TestAndWriteVectorsForShares write;
  write[0].write = {{0, to_bytes("m")}};
  run(mutables_.read_test_write_chunks(si_of(0x32), secret(7), secret(1), secret(2), write, {}));
  run(mutables_.advise_corrupt_share(si_of(0x32), 0, "bad signature"));
  EXPECT_EQ(status_of(mutables_.advise_corrupt_share(si_of(0x32), 1, "x")), 404);
  // Two of the four advisories above were accepted, one immutable and one mutable. The directory
  // belongs to the node of the whole suite, so an advisory accepted in a test that ran earlier
  // would be counted as well.
  std::size_t reports = 0;
  for (auto& entry :
       std::filesystem::directory_iterator(node_->storage_dir() + "/corruption-advisories")) {
    (void)entry;
    ++reports;
  }
  EXPECT_EQ(reports, 2u);
}

TEST_F(HttpServerTest, PathsMethodsAndAuthorization) {
  std::string si = si_path(si_of(0x40));
  struct Case {
    const char* method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    // With nullopt the body is not compared, while "" demands an empty one.
    std::optional<std::string> body;
  };
  const std::string shares = "/storage/v1/immutable/" + si + "/shares";
  // Rows change one thing about a request: an index one character short, or share 256, just past
  // the highest number the schemas accept. Lease secrets of 31 and 33 bytes bracket the required
  // 32. The error texts are compared exactly, so the sorted names and the trimmed blank after
  // "upload-secret" are part of what is checked.
  const std::vector<Case> cases = {
      {"GET", shares, {}, 200, std::nullopt},
      {"GET", "/storage/v1/immutable/" + si.substr(1) + "/shares", {}, 404, ""},
      {"GET", "/storage/v1/immutable/" + std::string(26, 'A') + "/shares", {}, 404, ""},
      {"GET", "/storage/v1/immutable/" + si + "/256", {}, 404, ""},
      {"GET", "/storage/v1/nothing", {}, 404, ""},
      {"DELETE", shares, {}, 405, ""},
      {"GET",
       shares,
       {{"Authorization", "Merva-NUSK d3Jvbmc="}},
       401,
       "Wrong Authorization header"},
      {"GET",
       shares,
       {{"Authorization", "merva-nusk " + base64_encode(to_bytes("x"))}},
       401,
       "Wrong Authorization header"},
      {"GET", shares, {{"Authorization", "Merva-NUSK \xff"}}, 400, "Bad Authorization header"},
      {"GET",
       shares,
       {{"X-Merva-Authorization", "upload-secret AAAA"}},
       400,
       "Expected {} in X-Merva-Authorization headers, got {'upload-secret'}"},
      {"GET", shares, {{"Accept", "text/html"}}, 406, ""},
      {"PUT",
       "/storage/v1/lease/" + si,
       {{"X-Merva-Authorization", "lease-renew-secret " + base64_encode(secret(1, 31))},
        {"X-Merva-Authorization", "lease-cancel-secret " + base64_encode(secret(1))}},
       400,
       "Lease secrets must be 32 bytes long"},
      {"PUT",
       "/storage/v1/lease/" + si,
       {{"X-Merva-Authorization", "lease-renew-secret " + base64_encode(secret(1, 33))},
        {"X-Merva-Authorization", "lease-cancel-secret " + base64_encode(secret(1))}},
       400,
       "Lease secrets must be 32 bytes long"},
      {"PUT",
       "/storage/v1/lease/" + si,
       {{"X-Merva-Authorization", "lease-renew-secret " + base64_encode(secret(1))}},
       400,
       "Expected {'lease-cancel-secret', 'lease-renew-secret'} in X-Merva-Authorization "
       "headers, got {'lease-renew-secret'}"},
      {"PUT",
       "/storage/v1/lease/" + si,
       {{"X-Merva-Authorization", "lease-renew-secret"}},
       400,
       "Bad header value(s): ['lease-renew-secret']"},
      {"PUT",
       "/storage/v1/lease/" + si,
       {{"X-Merva-Authorization", "lease-renew-secret !!!!"}},
       400,
       "Bad header value(s): ['lease-renew-secret !!!!']"},
      {"PUT",
       "/storage/v1/immutable/" + si + "/0/abort",
       {{"X-Merva-Authorization", "upload-secret "}},
       400,
       "Bad header value(s): ['upload-secret']"},
  };
  for (const Case& c : cases) {
    RequestOptions options;
    options.headers = c.headers;
    HttpAnswer answer = raw(c.method, c.path, options);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(to_text(answer.body), *c.body) << c.method << " " << c.path;
    }
  }
}

TEST_F(HttpServerTest, AcceptIsCheckedBeforeAnyAllocation) {
  Bytes si = si_of(0x41);
  RequestOptions options;
  options.headers = {{"Accept", "text/html"}};
  // All three secrets and a valid message are supplied, which leaves the Accept header as the only
  // reason to refuse.
  options.lease_renew_secret = secret(1);
  options.lease_cancel_secret = secret(2);
  options.upload_secret = secret(9);
  options.message_to_serialize =
      Value::map({{"share-numbers", Value::set({Value(0)})}, {"allocated-size", Value(10)}});
  EXPECT_EQ(raw("POST", "/storage/v1/immutable/" + si_path(si), options).status, 406u);
  // Nothing was allocated: the share is free for a normal allocation.
  EXPECT_EQ(allocate(si, {0}, 10).allocated, (std::set<ShareNumber>{0}));
}

TEST_F(HttpServerTest, CborBodiesAreCheckedAgainstTheirSchemasAndLimits) {
  Bytes si = si_of(0x42);
  upload(si, 0, data_of(10, 1));
  // Supplies every secret an allocation needs, so that the body or its content type alone decides
  // the status.
  auto allocate_options = [](Bytes body) {
    RequestOptions options;
    options.lease_renew_secret = secret(1);
    options.lease_cancel_secret = secret(2);
    options.upload_secret = secret(9);
    options.data = std::move(body);
    return options;
  };
  auto allocate_body = [](std::size_t shares) {
    Value::List items;
    for (std::size_t i = 0; i < shares; ++i) items.emplace_back(i);
    return util::cbor::dumps(Value::map(
        {{"share-numbers", Value::set(std::move(items))}, {"allocated-size", Value(10)}}));
  };
  std::string allocate_path = "/storage/v1/immutable/" + si_path(si_of(0x43));
  struct Case {
    const char* name;
    std::string path;
    RequestOptions options;
    unsigned status;
  };
  Bytes padded = allocate_body(1);
  // A valid prefix padded past 8192 bytes: the size check comes first.
  padded.resize(8193, 0);
  // The body is one that would be accepted; only the declared type is wrong.
  RequestOptions wrong_type = allocate_options(allocate_body(1));
  wrong_type.headers = {{"Content-Type", "application/json"}};
  auto reason = [](std::size_t size) {
    RequestOptions options;
    options.message_to_serialize = Value::map({{"reason", Value(std::string(size, 'r'))}});
    return options;
  };
  RequestOptions big_advisory;
  big_advisory.data = Bytes(32769, 0x60);
  std::string corrupt = "/storage/v1/immutable/" + si_path(si) + "/0/corrupt";
  std::vector<Case> cases;
  cases.push_back({"256 shares", allocate_path, allocate_options(allocate_body(256)), 200});
  cases.push_back({"257 shares", allocate_path, allocate_options(allocate_body(257)), 400});
  cases.push_back({"8193 bytes", allocate_path, allocate_options(padded), 413});
  cases.push_back({"not CBOR", allocate_path, allocate_options(to_bytes("{}")), 400});
  cases.push_back({"json type", allocate_path, wrong_type, 415});
  // The body limit (32768) binds before the schema's 32765: a map holding
  // a reason of 32757 bytes fills it exactly.
  cases.push_back({"reason 32757", corrupt, reason(32757), 200});
  // Around the reason, the encoding takes one byte for the map, seven for the key and three for
  // the text's header, 11 in all. So 32757 makes 32768 bytes, and 32758 is one too many.
  cases.push_back({"reason 32758", corrupt, reason(32758), 413});
  cases.push_back({"reason empty", corrupt, reason(0), 400});
  cases.push_back({"advisory 32769 bytes", corrupt, big_advisory, 413});
  // Not const, because the options are moved out of each case; a case can be sent only once.
  for (Case& c : cases) {
    HttpAnswer answer = raw("POST", c.path, std::move(c.options));
    EXPECT_EQ(answer.status, c.status) << c.name;
    // A 400 has to come with an explanation in its body. For the other statuses the body is not
    // looked at.
    if (c.status == 400) {
      EXPECT_FALSE(answer.body.empty()) << c.name;
    }
  }
  // The 31st test vector of a share breaks the schema.
  TestAndWriteVectorsForShares vectors;
  // The same limit as in the schema table, where 30 tests pass and 31 do not, now sent through the
  // typed client.
  vectors[0].test.assign(31, TestVectorElement{0, 1, Bytes{1}});
  EXPECT_EQ(status_of(mutables_.read_test_write_chunks(si_of(0x44), secret(7), secret(1), secret(2),
                                                       vectors, {})),
            400);
  // The connection survives every refusal.
  EXPECT_EQ(run(immutables_.list_shares(si)), (std::set<ShareNumber>{0}));
}

}  // namespace
}  // namespace merva::storage
