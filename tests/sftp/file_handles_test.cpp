// The local copy of an open file and the handles over it: client writes and
// the download never overwrite each other, reads wait for what they need,
// truncation ends the download, and hostile sizes are refused.
#include "node/sftp/file_handles.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/core/uri.hpp"
#include "node/immutable/literal.hpp"
#include "node/sftp/attributes.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/fileutil.hpp"

namespace merva::sftp {
namespace {

Bytes text(std::string_view s) { return to_bytes(s); }
// A client write's bytes, as a handle shares them with the key pass.
std::shared_ptr<const Bytes> shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

Bytes old_contents(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

class SftpConsumer : public ::testing::Test {
 protected:
  std::shared_ptr<OverwriteableFileConsumer> consumer(std::uint64_t download_size) {
    return std::make_shared<OverwriteableFileConsumer>(
        download_size, [] { return std::make_unique<util::EncryptedTemporaryFile>(); }, tempdir());
  }
  // Runs what is due in later turns.
  void turn() { loop.poll(); }
  // What `d` gives once it fires: after later turns, and after the local
  // copy's own work on its strand.
  template <class T>
  T result(Deferred<T> d) {
    turn();
    loop.run_until(d);
    return d.value();
  }
  std::uint32_t status_of(std::exception_ptr failure) { return _convert_error(failure).code(); }
  static std::string tempdir() { return std::filesystem::temp_directory_path(); }

  util::EventLoop loop{util::ClockKind::test};
};

TEST_F(SftpConsumer, AReadSeesTheClientsWriteThenTheOldBytes) {
  Bytes old = old_contents(100);
  auto c = consumer(old.size());
  (void)c->overwrite(0, shared(text("0123456789")));
  Deferred<Bytes> read = c->read(0, 20);
  turn();
  EXPECT_FALSE(read.called());  // waits for bytes 10..19 of the download
  c->write(old);
  Bytes expected = text("0123456789");
  expected.insert(expected.end(), old.begin() + 10, old.begin() + 20);
  EXPECT_EQ(result(read), expected);
}

TEST_F(SftpConsumer, TheDownloadReplacesNoBytesTheClientWrote) {
  Bytes old = old_contents(200);
  Bytes expected = old;
  std::fill(expected.begin(), expected.begin() + 100, 'X');
  std::fill(expected.begin() + 10, expected.begin() + 20, 'Y');
  std::fill(expected.begin() + 150, expected.begin() + 155, 'Z');
  // The download's pieces as copies, and as views into the middle of a
  // larger buffer the consumer keeps instead.
  for (bool in_owner : {false, true}) {
    SCOPED_TRACE(in_owner ? "write_shared" : "write");
    auto c = consumer(old.size());
    (void)c->overwrite(0, shared(Bytes(100, 'X')));
    (void)c->overwrite(10, shared(Bytes(10, 'Y')));
    (void)c->overwrite(150, shared(Bytes(5, 'Z')));
    Bytes padded = text("head");
    padded.insert(padded.end(), old.begin(), old.end());
    append(padded, text("tail"));
    auto owner = shared(std::move(padded));
    // The download arrives in uneven pieces.
    for (std::size_t at = 0; at < old.size(); at += 37) {
      std::size_t n = std::min<std::size_t>(37, old.size() - at);
      if (in_owner) {
        c->write_shared(BytesView(*owner).subspan(4 + at, n), owner);
      } else {
        c->write(BytesView(old).subspan(at, n));
      }
    }
    EXPECT_EQ(result(c->read(0, 1000)), expected);
    EXPECT_EQ(result(c->when_done()), "reached download size");
  }
}

TEST_F(SftpConsumer, AWritePastTheEndFillsTheGapWithZeros) {
  auto c = consumer(0);
  c->download_done(std::string("download not needed"));
  (void)c->overwrite(0, shared(text("ab")));
  (void)c->overwrite(6, shared(text("cd")));
  EXPECT_EQ(c->get_current_size(), 8u);
  EXPECT_EQ(result(c->read(0, 100)), (Bytes{'a', 'b', 0, 0, 0, 0, 'c', 'd'}));
}

TEST_F(SftpConsumer, TruncatingEndsTheDownloadAndLaterReadsSeeTheEnd) {
  auto c = consumer(1000);
  c->write(old_contents(10));
  (void)c->set_current_size(0);
  EXPECT_EQ(result(c->when_done()), "size changed");
  Deferred<Bytes> read = c->read(0, 10);
  turn();
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(status_of(read.failure()), SSH_FX_EOF);
}

TEST_F(SftpConsumer, AFailedDownloadFailsTheWaitingReads) {
  auto c = consumer(50);
  Deferred<Bytes> first = c->read(0, 10);
  Deferred<Bytes> second = c->read(20, 10);
  c->download_done(std::make_exception_ptr(std::runtime_error("servers gone")));
  c->download_done(std::string("download finished"));  // only the first counts
  turn();
  for (auto* d : {&first, &second}) {
    ASSERT_TRUE(d->failed());
    EXPECT_EQ(std::string(_convert_error(d->failure()).what()), "servers gone");
  }
}

TEST_F(SftpConsumer, AClosedCopyRefusesReadsAndWrites) {
  auto c = consumer(0);
  c->close();
  EXPECT_EQ(result(c->when_done()), "closed");
  try {
    (void)c->overwrite(0, shared(text("x")));
    FAIL();
  } catch (const SFTPError& e) {
    EXPECT_EQ(e.code(), SSH_FX_BAD_MESSAGE);
    EXPECT_STREQ(e.what(), "cannot write to a closed file handle");
  }
  Deferred<Bytes> read = c->read(0, 1);
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(status_of(read.failure()), SSH_FX_BAD_MESSAGE);
}

TEST_F(SftpConsumer, GrowthPastTheFreeSpaceIsRefusedBeforeAnyZeroIsWritten) {
  auto c = consumer(0);
  c->download_done(std::string("download not needed"));
  // Well past the free space: other work on the machine may free some
  // between this reading and the check, and a growth that passed would
  // zero-fill all of it.
  std::uint64_t past_free = util::get_available_space(tempdir()) + (std::uint64_t{16} << 30);
  for (std::uint64_t offset :
       {past_free, MAX_LOCAL_FILE_SIZE, std::uint64_t{1} << 63, ~std::uint64_t{0} - 1}) {
    try {
      (void)c->overwrite(offset, shared(text("xy")));
      FAIL() << offset;
    } catch (const SFTPError& e) {
      EXPECT_EQ(e.code(), SSH_FX_FAILURE) << offset;
    }
  }
  EXPECT_THROW((void)c->set_current_size(past_free), SFTPError);
  EXPECT_THROW((void)c->set_current_size(MAX_LOCAL_FILE_SIZE + 1), SFTPError);
  EXPECT_EQ(c->get_current_size(), 0u);
  // The free space is the limit, not a fixed size.
  constexpr std::uint64_t FIVE_GIB = std::uint64_t{5} << 30;
  if (past_free > FIVE_GIB) {
    EXPECT_NO_THROW(c->check_growth(FIVE_GIB));
  }
}

class SftpHandles : public SftpConsumer {
 protected:
  NodePtr literal(std::string contents) {
    return std::make_shared<immutable::LiteralFileNode>(
        std::make_shared<const LiteralFileURI>(to_bytes(contents)));
  }
  std::shared_ptr<GeneralSFTPFile> open(std::uint32_t flags, NodePtr node) {
    auto file =
        std::make_shared<GeneralSFTPFile>(to_bytes("/f"), flags, nullptr, std::nullopt, tempdir());
    return file->open(nullptr, std::nullopt, std::move(node), ValueMap{});
  }
};

TEST_F(SftpHandles, AReadingHandleReadsTheDownloadedFile) {
  auto file = open(SSH_FXF_READ, literal("hello, grid"));
  EXPECT_EQ(to_text(result(file->readChunk(7, 100))), "grid");
  Deferred<Bytes> past = file->readChunk(11, 1);
  turn();
  turn();
  ASSERT_TRUE(past.failed());
  EXPECT_EQ(status_of(past.failure()), SSH_FX_EOF);
}

TEST_F(SftpHandles, OpenModesAndClosedHandlesAreCleanErrors) {
  auto reader = open(SSH_FXF_READ, literal("abc"));
  struct Case {
    const char* what;
    Deferred<void> d;
    std::uint32_t code;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"write on a reading handle", reader->writeChunk(0, text("x")), SSH_FX_PERMISSION_DENIED});
  cases.push_back(
      {"setAttrs on a reading handle", reader->setAttrs(Attrs{}), SSH_FX_PERMISSION_DENIED});
  (void)result(reader->close());
  cases.push_back({"second close", reader->close(), SSH_FX_OK});
  for (auto& c : cases) {
    turn();
    ASSERT_TRUE(c.d.called()) << c.what;
    EXPECT_EQ(c.d.failed() ? status_of(c.d.failure()) : SSH_FX_OK, c.code) << c.what;
  }
  Deferred<Bytes> read = reader->readChunk(0, 1);
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(status_of(read.failure()), SSH_FX_BAD_MESSAGE);
  auto writer = open(SSH_FXF_WRITE, literal("abc"));
  Deferred<Bytes> unreadable = writer->readChunk(0, 1);
  ASSERT_TRUE(unreadable.failed());
  EXPECT_EQ(status_of(unreadable.failure()), SSH_FX_PERMISSION_DENIED);
  (void)result(writer->close());  // unchanged: commits nothing
}

TEST_F(SftpHandles, AppendWritesAtTheEndWhateverTheOffset) {
  auto file = open(SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_APPEND, literal("abc"));
  (void)result(file->writeChunk(0, text("de")));
  (void)result(file->writeChunk(0, text("f")));
  EXPECT_EQ(to_text(result(file->readChunk(0, 100))), "abcdef");
  Attrs attrs = result(file->getAttrs());
  EXPECT_EQ(attrs.size, 6u);
}

TEST_F(SftpHandles, AWriteAtAHugeOffsetIsRefusedAtOnce) {
  auto file = open(SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_TRUNC, nullptr);
  // Well past the free space, which other processes change while this runs.
  const std::uint64_t past_free_space = 2 * util::get_available_space(tempdir()) + (1 << 30);
  for (std::uint64_t offset : {past_free_space, std::uint64_t{1} << 63}) {
    Deferred<void> huge = file->writeChunk(offset, text("x"));
    ASSERT_TRUE(huge.failed()) << offset;
    EXPECT_EQ(status_of(huge.failure()), SSH_FX_FAILURE);
  }
  (void)result(file->writeChunk(0, text("kept")));
  EXPECT_EQ(to_text(result(file->readChunk(0, 10))), "kept");
  file->abandon();
  (void)result(file->close());
}

// A file whose download cannot be found (no shares, or its servers are
// gone): the test fails the lookup when it likes.
class UnreachableFile final : public immutable::LiteralFileNode {
 public:
  UnreachableFile()
      : LiteralFileNode(std::make_shared<const LiteralFileURI>(to_bytes("old contents"))) {}
  Deferred<std::shared_ptr<IReadable>> get_best_readable_version() override { return lookup; }
  Deferred<std::shared_ptr<IReadable>> lookup;
};

TEST_F(SftpHandles, AFailedOpenFailsEveryRequestOnTheHandle) {
  for (bool requests_first : {true, false}) {
    SCOPED_TRACE(requests_first ? "requests before the failure" : "requests after it");
    auto node = std::make_shared<UnreachableFile>();
    auto file = open(SSH_FXF_READ | SSH_FXF_WRITE, node);
    std::vector<Deferred<Bytes>> reads;
    std::vector<Deferred<void>> others;
    auto ask = [&] {
      reads.push_back(file->readChunk(0, 10));
      others.push_back(file->writeChunk(0, text("new")));
      others.push_back(file->setAttrs(Attrs{}));
      others.push_back(file->sync());
      reads.push_back(file->readChunk(5, 10));
    };
    if (requests_first) ask();
    turn();
    node->lookup.errback(std::runtime_error("no shares found"));
    turn();
    if (!requests_first) ask();
    Deferred<Attrs> attrs = file->getAttrs();
    Deferred<void> close = file->close();
    for (int i = 0; i < 3; ++i) turn();
    auto check = [&](auto& d) {
      ASSERT_TRUE(d.failed());
      SFTPError e = _convert_error(d.failure());
      EXPECT_EQ(e.code(), SSH_FX_FAILURE);
      EXPECT_NE(std::string(e.what()).find("no shares found"), std::string::npos) << e.what();
    };
    for (auto& d : reads) check(d);
    for (auto& d : others) check(d);
    check(attrs);
    if (requests_first) {
      check(close);  // an accepted write was lost: the close says so and commits nothing
    } else {
      EXPECT_TRUE(close.called() && !close.failed());  // nothing was changed
    }
  }
}

// A version whose download the test drives: it registers a push producer
// and writes only what the test gives it.
class FakeVersion final : public IReadable,
                          public IPushProducer,
                          public std::enable_shared_from_this<FakeVersion> {
 public:
  explicit FakeVersion(std::uint64_t size) : size_(size) {}
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::optional<std::uint64_t> get_size() const override { return size_; }
  Deferred<Bytes> download_to_data() override { return fail<Bytes>(std::logic_error("unused")); }
  Deferred<std::shared_ptr<IConsumer>> read(std::shared_ptr<IConsumer> consumer, std::uint64_t,
                                            std::optional<std::uint64_t>) override {
    consumer_ = consumer;
    consumer->registerProducer(shared_from_this(), true);
    return done_;
  }
  void pauseProducing() override { ++pauses; }
  void resumeProducing() override { ++resumes; }
  void stopProducing() override {
    stopped = true;
    consumer_->unregisterProducer();
    done_.errback(std::runtime_error("stopped"));
  }
  void deliver(BytesView data) { consumer_->write(data); }

  bool stopped = false;
  int pauses = 0, resumes = 0;

 private:
  std::uint64_t size_;
  std::shared_ptr<IConsumer> consumer_;
  Deferred<std::shared_ptr<IConsumer>> done_;
};

TEST_F(SftpHandles, ClosingAHandleStopsItsDownload) {
  auto node = std::make_shared<UnreachableFile>();
  auto version = std::make_shared<FakeVersion>(1 << 20);
  node->lookup.callback(version);
  auto file = open(SSH_FXF_READ, node);
  Deferred<Bytes> read = file->readChunk(0, 5);
  turn();
  version->deliver(old_contents(100));
  EXPECT_EQ(to_text(result(read)), "abcde");
  EXPECT_FALSE(version->stopped);
  (void)result(file->close());
  turn();
  EXPECT_TRUE(version->stopped);
}

// The local copy is written beside the loop: a download that outruns the
// disk is paused while more than COPY_BACKLOG bytes wait, then resumed.
TEST_F(SftpHandles, ADownloadThatOutrunsTheLocalCopyWaitsForIt) {
  constexpr std::size_t PIECE = 1 << 20;
  constexpr std::size_t PIECES = OverwriteableFileConsumer::COPY_BACKLOG / PIECE + 2;
  auto node = std::make_shared<UnreachableFile>();
  auto version = std::make_shared<FakeVersion>(PIECE * PIECES);
  node->lookup.callback(version);
  auto file = open(SSH_FXF_READ, node);
  turn();
  ASSERT_EQ(version->resumes, 1);  // registered
  // No turn between the pieces: none of them is known to be written yet.
  for (std::size_t i = 0; i < PIECES; ++i) version->deliver(old_contents(PIECE));
  EXPECT_EQ(version->pauses, 1);
  EXPECT_EQ(version->resumes, 1);
  Bytes tail = old_contents(PIECE);
  tail.erase(tail.begin(), tail.end() - 5);
  EXPECT_EQ(result(file->readChunk(PIECE * PIECES - 5, 5)), tail);
  EXPECT_EQ(version->resumes, 2);
  (void)result(file->close());
}

// And a client that writes faster than the disk has its answers held back
// while more than COPY_BACKLOG bytes wait; every write still lands.
TEST_F(SftpHandles, WritesThatOutrunTheLocalCopyWaitForIt) {
  constexpr std::size_t PIECE = OverwriteableFileConsumer::COPY_BACKLOG / 2;
  auto file = open(SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_TRUNC, nullptr);
  turn();
  std::vector<Deferred<void>> answers;
  for (std::size_t i = 0; i < 3; ++i) {
    answers.push_back(file->writeChunk(i * PIECE, Bytes(PIECE, static_cast<std::uint8_t>('a' + i))));
  }
  EXPECT_TRUE(answers[0].called());
  EXPECT_TRUE(answers[1].called());
  EXPECT_FALSE(answers[2].called());  // three pieces wait: past the bound
  for (auto& answer : answers) (void)result(answer);
  EXPECT_EQ(to_text(result(file->readChunk(3 * PIECE - 3, 10))), "ccc");
  EXPECT_EQ(to_text(result(file->readChunk(PIECE - 1, 2))), "ab");
  file->abandon();
  (void)result(file->close());
}

TEST_F(SftpHandles, ADownloadLargerThanTheFreeSpaceFailsTheHandle) {
  auto node = std::make_shared<UnreachableFile>();
  node->lookup.callback(
      std::make_shared<FakeVersion>(util::get_available_space(tempdir()) + (1 << 20)));
  auto file = open(SSH_FXF_READ, node);
  Deferred<Bytes> read = file->readChunk(0, 5);
  turn();
  turn();
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(status_of(read.failure()), SSH_FX_FAILURE);
  EXPECT_STREQ(_convert_error(read.failure()).what(),
               "not enough space for the local copy of the file");
}

TEST_F(SftpHandles, ShortFilesAreServedFromMemory) {
  auto node = std::dynamic_pointer_cast<IFileNode>(literal("short"));
  ShortReadOnlySFTPFile file(to_bytes("/s"), node, ValueMap{});
  EXPECT_EQ(to_text(result(file.readChunk(1, 3))), "hor");
  Deferred<Bytes> past = file.readChunk(5, 1);
  turn();
  ASSERT_TRUE(past.failed());
  EXPECT_EQ(status_of(past.failure()), SSH_FX_EOF);
  EXPECT_EQ(result(file.getAttrs()).size, 5u);
  Deferred<void> write = file.writeChunk(0, text("x"));
  ASSERT_TRUE(write.failed());
  EXPECT_EQ(status_of(write.failure()), SSH_FX_PERMISSION_DENIED);
}

}  // namespace
}  // namespace merva::sftp
