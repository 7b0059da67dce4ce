/*
 * Checks the way from a plaintext source to ciphertext: encoding parameters are settled first, the
 * convergent key is hashed from them and the whole plaintext, and EncryptAnUploadable then reads
 * the source again from its start and encrypts it as one continuous key stream. Expected keys and
 * ciphertext are worked out separately, by hashing the plaintext in one call and by starting a
 * cipher at the wanted offset. The default parameters have to be set on a source before its
 * parameters are asked for or it is wrapped. Results arrive as Deferreds, which the fixture
 * settles by running its event loop.
 */
#include "node/immutable/upload.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "node/core/errors.hpp"
#include "node/crypto/aes.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"

namespace merva::immutable {
namespace {

// The same size and seed give the same bytes on every run, so a failure can be repeated.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Reads hand back a list of pieces; joining them lets a test compare contents without fixing where
// the pieces split.
Bytes joined(const std::vector<Bytes>& pieces) {
  Bytes out;
  for (const Bytes& p : pieces) append(out, p);
  return out;
}

// A plaintext source that records the size of every read.
class CountingUploadable : public Data {
 public:
  using Data::Data;
  // Lengths asked for, not lengths obtained, so a padded request near the end shows at its padded
  // size.
  std::vector<std::uint64_t> reads;
  Deferred<std::vector<Bytes>> read(std::uint64_t length) override {
    reads.push_back(length);
    return Data::read(length);
  }
};

class UploadTest : public ::testing::Test {
 protected:
  util::EventLoop loop{util::ClockKind::test};

  // Runs the loop until d settles. value() throws if d failed, so tests that expect a failure run
  // the loop themselves and call value() inside their own check.
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d);
    return d.value();
  }

  // Sets the defaults that every parameter or key request needs; left at {}, they give 3 of 10
  // shares, as the hashes below confirm.
  template <class U>
  std::shared_ptr<U> uploadable(Bytes data, std::optional<Bytes> convergence,
                                DefaultEncodingParameters params = {}) {
    auto u = std::make_shared<U>(std::move(data), std::move(convergence));
    u->set_default_encoding_parameters(params);
    return u;
  }
};

TEST(SegmentSize, SmallestMultipleOfKNotBelowTheSmallerOfMaxAndSize) {
  struct Case {
    std::uint64_t max, size;
    std::uint32_t k;
    std::uint64_t expected;
  };
  // 1000000 is below the maximum, so it is rounded up to 1000002, a multiple of 3. 5000000 is cut
  // to 1048576 and then rounded up to 1048578, so a segment may exceed the maximum by up to k - 1
  // bytes.
  const Case cases[] = {
      {1048576, 1000000, 3, 1000002}, {1048576, 5000000, 3, 1048578},
      {1048576, 56, 3, 57},           {1048576, 5000000, 1, 1048576},
      {1048576, 300, 1, 300},         {1048576, 1048576, 3, 1048578},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_size_for(c.max, c.size, c.k), c.expected) << c.size << " " << c.k;
  }
  // The largest 64-bit number is a multiple of 3 but leaves 1 over when divided by 7, so with k =
  // 7 rounding up would add 6 and overflow.
  EXPECT_THROW(segment_size_for(~std::uint64_t{0}, ~std::uint64_t{0}, 7), FileTooLargeError);
}

TEST_F(UploadTest, OverridesOfZeroCountAsUnset) {
  auto u = uploadable<Data>(Bytes(5000000), std::nullopt, {3, 7, 10, 1048576});
  u->encoding_param_k = 0;
  u->encoding_param_n = 20;
  u->max_segment_size = 0;
  EncodingParameters p = wait(u->get_all_encoding_parameters());
  EXPECT_EQ(p.k, 3u);
  EXPECT_EQ(p.happy, 7u);
  EXPECT_EQ(p.n, 20u);
  // The maximum rounded up to a multiple of 3: both the zero k and the zero segment size fell back
  // to the defaults.
  EXPECT_EQ(p.segment_size, 1048578u);
}

TEST_F(UploadTest, ParametersNeedTheDefaults) {
  // Built without the fixture's helper, which would have set the defaults.
  auto u = std::make_shared<Data>(Bytes(100), std::nullopt);
  Deferred<EncodingParameters> d = u->get_all_encoding_parameters();
  loop.run_until(d);
  try {
    d.value();
    FAIL();
  } catch (const util::AssertionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("set_default_encoding_parameters not called on"));
  }
  try {
    // The wrapper refuses in its constructor, at once, while the parameter request above fails
    // through its Deferred.
    EncryptAnUploadable wrapper(u);
    FAIL();
  } catch (const util::AssertionError& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("before wrapping with EncryptAnUploadable"));
  }
}

TEST_F(UploadTest, ConvergentKeyFollowsContentsSecretAndParameters) {
  const Bytes data = random_bytes(300000, 1);
  // Makes a new uploadable for each key, so no result can come from an earlier pass.
  auto key = [&](Bytes contents, std::optional<Bytes> secret, DefaultEncodingParameters p = {}) {
    return wait(uploadable<Data>(std::move(contents), std::move(secret), p)->get_encryption_key());
  };
  const Bytes secret(32, 's');
  const Bytes k1 = key(data, secret);
  EXPECT_EQ(k1.size(), 16u);
  EXPECT_EQ(k1, key(data, secret));
  // The same hash as one pass over the whole plaintext.
  EXPECT_EQ(k1, util::convergence_hash(3, 10, 300000, data, secret));
  EXPECT_NE(k1, key(data, Bytes(32, 't')));
  EXPECT_NE(k1, key(data, secret, {3, 7, 11, 1048576}));
  // A maximum of 100000 makes segments of 100002 instead of 300000, and the segment size is part
  // of the hash.
  EXPECT_NE(k1, key(data, secret, {3, 7, 10, 100000}));
  Bytes changed = data;
  changed[123456] ^= 1;
  EXPECT_NE(k1, key(changed, secret));
  // Without a convergence secret the key does not follow from the contents, so equal data gets
  // different keys.
  EXPECT_NE(key(data, std::nullopt), key(data, std::nullopt));
}

TEST_F(UploadTest, ConvergentKeyPassReportsProgressAndRewinds) {
  const Bytes data = random_bytes(200000, 2);
  auto u = uploadable<Data>(data, Bytes(32, 's'));
  auto status = std::make_shared<UploadStatus>();
  u->set_upload_status(status);
  wait(u->get_encryption_key());
  EXPECT_EQ(status->get_progress()[0], 1.0);
  // The key pass has gone through all the data, yet the next read has to start at byte 0, as the
  // upload needs the plaintext again.
  EXPECT_EQ(joined(wait(u->read(10))), Bytes(data.begin(), data.begin() + 10));
}

TEST_F(UploadTest, AKeyPassMadeElsewhereIsTakenOnlyWhenItFits) {
  // Each pass is fed contents differing from the uploadable's in one byte:
  // a pass that is taken shows in the key, one that does not fit must leave
  // the uploadable's own pass to make it.
  const Bytes secret(32, 's');
  const DefaultEncodingParameters defaults{3, 7, 10, 100000};
  struct Case {
    const char* what;
    std::size_t size;
    std::optional<std::uint64_t> declared;
    DefaultEncodingParameters pass_defaults;
    Bytes pass_secret;
    std::size_t fed;
    bool taken;
  };
  // With the maximum of 100000 the segment is 100002 for the long file, whether or not its size
  // was declared. For 50000 bytes it is 50001, which depends on the size, so a pass that was not
  // told the size does not fit.
  const Case cases[] = {
      {"declared size", 300000, 300000, defaults, secret, 300000, true},
      {"size not declared", 300000, std::nullopt, defaults, secret, 300000, true},
      {"less than a segment, size not declared", 50000, std::nullopt, defaults, secret, 50000,
       false},
      {"part of the contents", 300000, 300000, defaults, secret, 299999, false},
      {"another secret", 300000, 300000, defaults, Bytes(32, 't'), 300000, false},
      {"another share count", 300000, 300000, {3, 7, 11, 100000}, secret, 300000, false},
      {"another segment size", 300000, 300000, {3, 7, 10, 200000}, secret, 300000, false},
  };
  for (const Case& c : cases) {
    const Bytes data = random_bytes(c.size, 4);
    Bytes fed = data;
    // The changed byte is in the middle, so it is still there when the short case drops the last
    // byte.
    fed[c.size / 2] ^= 1;
    fed.resize(c.fed);
    auto pass = std::make_shared<ConvergentKeyPass>(c.pass_defaults, c.declared, c.pass_secret);
    // Fed in two uneven pieces, 100000 and 200000 bytes for a full long case, so the pass has to
    // carry its state from one update to the next.
    pass->update(BytesView(fed).first(c.fed / 3));
    pass->update(BytesView(fed).subspan(c.fed / 3));
    auto u = uploadable<Data>(data, secret, defaults);
    u->use_key_pass(pass);
    auto status = std::make_shared<UploadStatus>();
    u->set_upload_status(status);
    const std::uint64_t segment = segment_size_for(defaults.max_segment_size, c.size, 3);
    const Bytes expected = util::convergence_hash(3, 10, segment, c.taken ? fed : data, secret);
    EXPECT_EQ(wait(u->get_encryption_key()), expected) << c.what;
    EXPECT_EQ(status->get_progress()[0], 1.0) << c.what;
  }
}

// A seekable stream over `data` whose reads fail from byte `fail_at` on, as
// a file on a disk that goes away.
class FailingBuf : public std::streambuf {
 public:
  // A new streambuf has an empty get area; seeking to 0 sets it up over the readable bytes.
  FailingBuf(Bytes data, std::size_t fail_at) : data_(std::move(data)), fail_at_(fail_at) {
    seekpos(0, std::ios::in);
  }

 protected:
  // Reached once the get area is used up, at fail_at. std::istream catches the exception and sets
  // its bad bit, so the reader sees a failed stream and not this text.
  int_type underflow() override { throw std::runtime_error("the disk went away"); }
  // Turns the offset into an absolute position and leaves the range check to seekpos.
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
    const off_type here = gptr() - eback();
    const off_type target = dir == std::ios::beg   ? off
                            : dir == std::ios::cur ? here + off
                                                   : static_cast<off_type>(data_.size()) + off;
    return seekpos(pos_type(target), which);
  }
  // Positions past fail_at are accepted, but the get pointer stops at the last readable byte's
  // end: with fail_at 1000, a seek to 2000 leaves it at 1000, and the next read goes to underflow.
  // Out of range answers -1 and leaves the get area alone.
  pos_type seekpos(pos_type pos, std::ios::openmode) override {
    const off_type target = pos;
    if (target < 0 || target > static_cast<off_type>(data_.size())) return pos_type(off_type(-1));
    char* base = reinterpret_cast<char*>(data_.data());
    const std::size_t readable = std::min(data_.size(), fail_at_);
    setg(base, base + std::min<std::size_t>(static_cast<std::size_t>(target), readable),
         base + readable);
    return pos;
  }

 private:
  Bytes data_;
  std::size_t fail_at_;
};

TEST_F(UploadTest, AConvergentKeyPassOverAFailingStreamFails) {
  // In the first batch of the pass, and in a later one while the batch
  // before it is hashed.
  for (std::size_t fail_at : {std::size_t{1000}, std::size_t{2500000}}) {
    auto buf = std::make_shared<FailingBuf>(random_bytes(3000000, 6), fail_at);
    // An istream does not own its buffer, so the deleter holds buf to keep it alive as long as the
    // stream.
    auto stream = std::shared_ptr<std::istream>(new std::istream(buf.get()),
                                                [buf](std::istream* s) { delete s; });
    auto u = std::make_shared<FileHandle>(stream, Bytes(32, 's'));
    u->set_default_encoding_parameters({});
    Deferred<Bytes> key = u->get_encryption_key();
    loop.run_until(key);
    try {
      key.value();
      ADD_FAILURE() << fail_at;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "uploadable: the source stream failed") << fail_at;
    }
  }
}

TEST_F(UploadTest, FileNameReadsTheFileAndClosesTwice) {
  const std::string path = ::testing::TempDir() + "upload_test_file";
  const Bytes data = random_bytes(70000, 3);
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // opened for reading.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  FileName u(path, Bytes(32, 's'));
  u.set_default_encoding_parameters({});
  EXPECT_EQ(wait(u.get_size()), 70000u);
  EXPECT_EQ(wait(u.get_encryption_key()),
            util::convergence_hash(3, 10, 70002, data, Bytes(32, 's')));
  // The uploadable is a local, so the shared pointer gets a deleter that does nothing.
  EXPECT_EQ(
      joined(wait(read_this_many_bytes(std::shared_ptr<IUploadable>(&u, [](auto*) {}), 70000))),
      data);
  u.close();
  u.close();
  std::remove(path.c_str());
  EXPECT_THROW(FileName("/nonexistent/upload", std::nullopt), std::runtime_error);
}

TEST_F(UploadTest, ReadThisManyBytesFailsOnAShortSource) {
  auto u = uploadable<Data>(Bytes(10, 'x'), std::nullopt);
  Deferred<std::vector<Bytes>> d = read_this_many_bytes(u, 20);
  loop.run_until(d);
  EXPECT_THROW(d.value(), util::AssertionError);
  // A new source, since the first has already been read from.
  auto whole = uploadable<Data>(Bytes(10, 'x'), std::nullopt);
  // The pieces passed in come first and do not count towards the length: 2 bytes plus the 10 asked
  // for.
  EXPECT_EQ(joined(wait(read_this_many_bytes(whole, 10, {Bytes(2, 'p')}))),
            to_bytes("ppxxxxxxxxxx"));
}

class EncryptTest : public UploadTest {
 protected:
  // Not a multiple of 3, so the segment is 250002 and the last request can ask for 2 bytes more
  // than exist.
  const Bytes plaintext = random_bytes(250000, 4);
  const Bytes secret = Bytes(32, 'c');

  // Hands out the source as well, so that a test can look at the reads the wrapper made on it.
  std::pair<std::shared_ptr<CountingUploadable>, std::shared_ptr<EncryptAnUploadable>> make() {
    auto u = uploadable<CountingUploadable>(plaintext, secret);
    return {u, std::make_shared<EncryptAnUploadable>(u)};
  }
  // The ciphertext of bytes [from, to) of the plaintext.
  Bytes expected(std::uint64_t from, std::uint64_t to) {
    // Hashes the whole plaintext whatever the range, as the key covers the file. The range must
    // lie within the plaintext, since the view below is made from a raw pointer.
    Bytes key = util::convergence_hash(3, 10, 250002, plaintext, secret);
    auto enc = crypto::aes::create_encryptor_at(key, from);
    return enc.process(BytesView(plaintext.data() + from, to - from));
  }
};

TEST_F(EncryptTest, ReadsInChunksAndEncryptsOneStream) {
  auto [source, e] = make();
  const Bytes first = joined(wait(e->read_encrypted(120000, false)));
  // 120000 is split into 51200 + 51200 + 17600. The list is exact, so the key pass made before
  // encrypting does not go through read().
  EXPECT_EQ(source->reads, (std::vector<std::uint64_t>{51200, 51200, 17600}));
  EXPECT_EQ(first, expected(0, 120000));
  // The tail asked for with a padded length: only the bytes that exist.
  const Bytes rest = joined(wait(e->read_encrypted(130002, false)));
  EXPECT_EQ(rest, expected(120000, 250000));
  // The last request is for 27602 bytes although only 27600 are left; the source cuts it short.
  EXPECT_EQ(source->reads.back(), 130002u - 2 * 51200);
}

TEST_F(EncryptTest, PlainSourcesGiveWhatTheirReadsWould) {
  // Data and FileName are read straight into the segment buffer on the
  // pool: the same ciphertext, the tail cut at the end.
  const std::string path = ::testing::TempDir() + "encrypt_test_file";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(plaintext.data()),
             static_cast<std::streamsize>(plaintext.size()));
  std::vector<std::shared_ptr<BaseUploadable>> sources = {uploadable<Data>(plaintext, secret),
                                                          std::make_shared<FileName>(path, secret)};
  // Only the helper sets defaults, and this source was made without it.
  sources[1]->set_default_encoding_parameters({});
  for (const auto& source : sources) {
    SCOPED_TRACE(source->repr());
    auto e = std::make_shared<EncryptAnUploadable>(source);
    EXPECT_EQ(joined(wait(e->read_encrypted(120000, false))), expected(0, 120000));
    // A read that ends inside a counter block: the next one picks up the
    // key stream there.
    EXPECT_EQ(joined(wait(e->read_encrypted(7, false))), expected(120000, 120007));
    // Asks for 2 bytes past the end and gets the 129993 that remain.
    EXPECT_EQ(joined(wait(e->read_encrypted(129995, false))), expected(120007, 250000));
    EXPECT_TRUE(wait(e->read_encrypted(3, false)).empty());
  }
  // A file that grew after its size was taken shows one byte too many, so
  // the encoder refuses the segment.
  auto grown = std::make_shared<FileName>(path, secret);
  grown->set_default_encoding_parameters({});
  auto e = std::make_shared<EncryptAnUploadable>(grown);
  // The size is taken here, before the file grows below.
  EXPECT_EQ(wait(e->get_size()), 250000u);
  std::ofstream(path, std::ios::binary | std::ios::app).write("more", 4);
  // The file now holds 250004 bytes and 250002 are asked for, but the read stops one past the size
  // taken earlier.
  EXPECT_EQ(joined(wait(e->read_encrypted(250002, false))).size(), 250001u);
  std::remove(path.c_str());
}

TEST_F(EncryptTest, HashOnlyKeepsTheKeyStreamInPlace) {
  auto [source, e] = make();
  // Gives back no ciphertext but moves on by 100001 bytes, which is not a multiple of the 16-byte
  // cipher block, so the next read starts inside a block.
  EXPECT_TRUE(wait(e->read_encrypted(100001, true)).empty());
  EXPECT_EQ(joined(wait(e->read_encrypted(50000, false))), expected(100001, 150001));
}

TEST_F(EncryptTest, StorageIndexAndStatus) {
  auto [source, e] = make();
  auto status = std::make_shared<UploadStatus>();
  e->set_upload_status(status);
  wait(e->read_encrypted(1000, false));
  const Bytes si = wait(e->get_storage_index());
  // A second wrapper gives the same index without a read before it, so the index does not depend
  // on the order of calls.
  auto [source2, e2] = make();
  EXPECT_EQ(wait(e2->get_storage_index()), si);
  EXPECT_EQ(si, util::storage_index_hash(util::convergence_hash(3, 10, 250002, plaintext, secret)));
  EXPECT_EQ(status->get_storage_index(), si);
  EXPECT_EQ(status->get_size(), 250000u);
  // With the 1000 bytes above this makes 250000, the whole file, which is what brings the
  // encryption progress to 1.0.
  wait(e->read_encrypted(249000, false));
  EXPECT_EQ(status->get_progress()[1], 1.0);
  EXPECT_EQ(status->get_progress()[0], 1.0);
}

TEST(UploadStatusCounter, EachRecordGetsTheNext) {
  UploadStatus a;
  UploadStatus b;
  // The counter is shared between records, so this holds because b is made straight after a.
  EXPECT_EQ(b.get_counter(), a.get_counter() + 1);
  EXPECT_EQ(a.get_status(), "Not started");
  EXPECT_TRUE(a.get_active());
}

}  // namespace
}  // namespace merva::immutable
