// The local copy of an open file and the handles over it: client writes and
// the download never overwrite each other, reads wait for what they need,
// truncation ends the download, and hostile sizes are refused.
#include "node/sftp/file_handles.hpp"

#include <gtest/gtest.h>

#include "node/core/uri.hpp"
#include "node/immutable/literal.hpp"
#include "node/sftp/attributes.hpp"
#include "node/util/eventloop.hpp"

namespace merva::sftp {
namespace {

Bytes text(std::string_view s) { return to_bytes(s); }

Bytes old_contents(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

class SftpConsumer : public ::testing::Test {
 protected:
  std::shared_ptr<OverwriteableFileConsumer> consumer(std::uint64_t download_size) {
    return std::make_shared<OverwriteableFileConsumer>(
        download_size, [] { return std::make_unique<util::EncryptedTemporaryFile>(); });
  }
  // Runs what is due in later turns.
  void turn() { loop.poll(); }
  template <class T>
  T result(Deferred<T> d) {
    turn();
    EXPECT_TRUE(d.called());
    return d.value();
  }
  std::uint32_t status_of(std::exception_ptr failure) { return _convert_error(failure).code(); }

  util::EventLoop loop{util::ClockKind::test};
};

TEST_F(SftpConsumer, AReadSeesTheClientsWriteThenTheOldBytes) {
  Bytes old = old_contents(100);
  auto c = consumer(old.size());
  c->overwrite(0, text("0123456789"));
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
  auto c = consumer(old.size());
  c->overwrite(0, Bytes(100, 'X'));
  c->overwrite(10, Bytes(10, 'Y'));
  c->overwrite(150, Bytes(5, 'Z'));
  // The download arrives in uneven pieces.
  for (std::size_t at = 0; at < old.size(); at += 37) {
    c->write(BytesView(old).subspan(at, std::min<std::size_t>(37, old.size() - at)));
  }
  Bytes expected = old;
  std::fill(expected.begin(), expected.begin() + 100, 'X');
  std::fill(expected.begin() + 10, expected.begin() + 20, 'Y');
  std::fill(expected.begin() + 150, expected.begin() + 155, 'Z');
  EXPECT_EQ(result(c->read(0, 1000)), expected);
  EXPECT_EQ(result(c->when_done()), "reached download size");
}

TEST_F(SftpConsumer, AWritePastTheEndFillsTheGapWithZeros) {
  auto c = consumer(0);
  c->download_done(std::string("download not needed"));
  c->overwrite(0, text("ab"));
  c->overwrite(6, text("cd"));
  EXPECT_EQ(c->get_current_size(), 8u);
  EXPECT_EQ(result(c->read(0, 100)), (Bytes{'a', 'b', 0, 0, 0, 0, 'c', 'd'}));
}

TEST_F(SftpConsumer, TruncatingEndsTheDownloadAndLaterReadsSeeTheEnd) {
  auto c = consumer(1000);
  c->write(old_contents(10));
  c->set_current_size(0);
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
    c->overwrite(0, text("x"));
    FAIL();
  } catch (const SFTPError& e) {
    EXPECT_EQ(e.code(), SSH_FX_BAD_MESSAGE);
    EXPECT_STREQ(e.what(), "cannot write to a closed file handle");
  }
  Deferred<Bytes> read = c->read(0, 1);
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(status_of(read.failure()), SSH_FX_BAD_MESSAGE);
}

TEST_F(SftpConsumer, GrowthPastTheLimitIsRefusedBeforeAnyZeroIsWritten) {
  auto c = consumer(0);
  c->download_done(std::string("download not needed"));
  for (std::uint64_t offset :
       {MAX_LOCAL_FILE_SIZE, std::uint64_t{10} << 30, ~std::uint64_t{0} - 1}) {
    try {
      c->overwrite(offset, text("xy"));
      FAIL() << offset;
    } catch (const SFTPError& e) {
      EXPECT_EQ(e.code(), SSH_FX_FAILURE) << offset;
    }
  }
  EXPECT_THROW(c->set_current_size(MAX_LOCAL_FILE_SIZE + 1), SFTPError);
  EXPECT_EQ(c->get_current_size(), 0u);
}

class SftpHandles : public SftpConsumer {
 protected:
  NodePtr literal(std::string contents) {
    return std::make_shared<immutable::LiteralFileNode>(
        std::make_shared<const LiteralFileURI>(to_bytes(contents)));
  }
  std::shared_ptr<GeneralSFTPFile> open(std::uint32_t flags, NodePtr node) {
    auto file = std::make_shared<GeneralSFTPFile>(to_bytes("/f"), flags, nullptr, std::nullopt);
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
  Deferred<void> huge = file->writeChunk(std::uint64_t{10} << 30, text("x"));
  ASSERT_TRUE(huge.failed());
  EXPECT_EQ(status_of(huge.failure()), SSH_FX_FAILURE);
  (void)result(file->writeChunk(0, text("kept")));
  EXPECT_EQ(to_text(result(file->readChunk(0, 10))), "kept");
  file->abandon();
  (void)result(file->close());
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
