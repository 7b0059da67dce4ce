#include "app/services/merva_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QNetworkProxy>

#include "tests/app/client_fixture.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::readFile;
using test::writeFile;

// Adds two helpers to the fixture: one turns a task's failure into text that can be compared, the
// other stores a file through the client itself.
class MervaClientTest : public test::ClientFixture {
 protected:
  // The text form of the failure of `task`, or "no failure".
  template <typename T>
  std::string failureOf(Task<T> task) {
    try {
      awaitTask(std::move(task));
    } catch (const MervaException& e) {
      // text() puts the type name first and, for a refused request, the HTTP status, as in
      // "MervaException(500): disk full". Comparing the whole string therefore checks status and
      // message together.
      return e.text().toStdString();
    } catch (const std::exception& e) {
      return e.what();
    }
    // A task that unexpectedly succeeds yields this text, so the caller's comparison fails and
    // shows why.
    return "no failure";
  }
  // `root` must be the cap in the client's aliases file: the upload goes to the client's root,
  // while the lookup starts from `root`. The returned node is the gateway's own, so changing it
  // changes later answers.
  std::shared_ptr<test::StandInGateway::Node> put(const QString& root, const QString& path,
                                                  const QByteArray& data, double time) {
    // Set before the upload, since the gateway dates the new link from it.
    gateway_.now = time;
    QString local = scratch_.path() + "/upload";
    writeFile(local, data);
    awaitTask(client_->uploadFile("", path, local));
    return gateway_.file(root, path);
  }
};

TEST_F(MervaClientTest, TheRootAliasIsMadeOnceAndAppendedOnANewLine) {
  // Without a line feed added first, the new alias would run on from "w:x" and be read as part of
  // the "work" cap.
  writeFile(aliasesPath(), "work: URI:DIR2:w:x");  // no final line feed
  QString root = makeRoot();
  EXPECT_EQ(readFile(aliasesPath()), "work: URI:DIR2:w:x\nmerva: " + root.toUtf8() + "\n");
  // Zeroed so that a failed stat leaves mode 0, which does not match 0600.
  struct stat info {};
  ::stat(QFile::encodeName(aliasesPath()).constData(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  awaitTask(client_->ensureRootAlias());
  // The one POST is from makeRoot(); the second check finds the alias and creates nothing.
  EXPECT_EQ(gateway_.count("POST"), 1);
}

// A node that has not reached enough storage servers yet refuses the root
// directory; it is asked again until it makes it. Any other failure is
// reported at once.
TEST_F(MervaClientTest, TheRootDirectoryWaitsForTheStorageServers) {
  // Both kinds of failure arrive as status 500, so only the error name in the body tells a node
  // that is still connecting from one that has really failed.
  const QByteArray notYet =
      "<pre>merva::mutable_::NotEnoughServersError: Ran out of non-bad servers</pre>";
  gateway_.failures.push_back({"POST", 500, notYet, {}});
  gateway_.failures.push_back({"POST", 500, notYet, {}});
  awaitTask(client_->ensureRootAlias());
  // Two refusals and the attempt that succeeds.
  EXPECT_EQ(gateway_.count("POST"), 3);
  EXPECT_TRUE(readFile(aliasesPath()).startsWith("merva: URI:DIR2:"));

  // With the alias still in place the next call would send no request at all.
  QFile::remove(aliasesPath());
  gateway_.failures.push_back({"POST", 500, "<pre>std::runtime_error: disk full</pre>", {}});
  EXPECT_NE(failureOf(client_->ensureRootAlias()).find("disk full"), std::string::npos);
  // One more than the three above, so the second kind of failure was not retried.
  EXPECT_EQ(gateway_.count("POST"), 4);
  EXPECT_FALSE(QFileInfo::exists(aliasesPath()));
}

TEST_F(MervaClientTest, TheRootCapIsFoundAfterCommentsAndBlankLines) {
  // Makes the directory on the gateway only, leaving the aliases file to be written by hand with
  // the lines the parser has to skip.
  QString root = gateway_.makeRoot();
  writeFile(aliasesPath(), "# mine\n\nmerva: " + root.toUtf8() + "\n");
  // An empty directory gives an empty list, which differs from the nullopt of a missing path.
  EXPECT_EQ(awaitTask(client_->listDirectory("")), std::vector<MervaEntry>{});
}

TEST_F(MervaClientTest, AliasFileFaultsHaveTheirTexts) {
  EXPECT_EQ(failureOf(client_->listDirectory("x")),
            ("MervaException: Aliases file not found at " + aliasesPath() +
             ".\n\nMake sure the gateway data directory is correct in Settings.")
                .toStdString());
  // A blank before the colon makes another name.
  writeFile(aliasesPath(), "merva : URI:DIR2:a:b\n");
  // The failed lookup above is not remembered: the file is read again and now gives the other
  // message.
  EXPECT_EQ(failureOf(client_->listDirectory("x")),
            ("MervaException: No \"merva:\" alias found in " + aliasesPath() +
             ".\n\nRun this in a terminal to create it:\n  merva --node-directory " + nodeDir_ +
             " create-alias merva")
                .toStdString());
  // ...which the root alias check still takes as present.
  awaitTask(client_->ensureRootAlias());
  // Taking "merva :" as present means no second root is made and no second line is appended.
  EXPECT_EQ(gateway_.count("POST"), 0);
}

TEST_F(MervaClientTest, AliasesAreReadAddedAndRestored) {
  makeRoot();
  client_->addAlias("photos", "URI:DIR2:p:q");
  try {
    client_->addAlias("photos", "URI:DIR2:other:r");
    ADD_FAILURE() << "a second alias of one name was added";
  } catch (const MervaException& e) {
    EXPECT_EQ(e.text(),
              "MervaException: An alias named \"photos\" already exists in your aliases file.");
  }
  auto aliases = client_->readAliases();
  // The root alias and "photos"; the refused duplicate left no line behind.
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[1], (MervaAlias{"photos", "URI:DIR2:p:q"}));

  QByteArray before = readFile(aliasesPath());
  // Restoring replaces the list and does not merge into it, so both "merva" and "photos" go.
  client_->restoreAliases({{"only", "URI:DIR2:o:p"}});
  EXPECT_EQ(readFile(aliasesPath()), "only: URI:DIR2:o:p\n");
  // The replaced file stays beside, for the owner only.
  EXPECT_EQ(readFile(aliasesPath() + ".before-import"), before);
  struct stat kept {};
  ASSERT_EQ(::stat(QFile::encodeName(aliasesPath() + ".before-import").constData(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  // The cached root cap went with the file.
  EXPECT_NE(failureOf(client_->listDirectory("")).find("No \"merva:\" alias found"),
            std::string::npos);
}

TEST_F(MervaClientTest, ACapOrNameThatWouldBreakTheAliasesFileIsRefused) {
  makeRoot();
  QByteArray before = readFile(aliasesPath());
  // The file holds one "name: cap" per line, so the first cap would add a second "merva" line if
  // written as it stands. The others hold a carriage return, a blank, nothing at all and a control
  // character.
  const char* caps[] = {"URI:DIR2:a\nmerva: URI:DIR2:evil", "URI:DIR2:a\rb", "URI:DIR2:a b", "",
                        "URI:DIR2:\x01"};
  for (const char* cap : caps) {
    EXPECT_THROW(client_->addAlias("x", cap), MervaException) << cap;
    EXPECT_THROW(client_->restoreAliases({{"x", cap}}), MervaException) << cap;
  }
  // A colon would end the name early, a leading # would turn the line into a comment, and a line
  // feed would split it in two.
  for (const char* name : {"", "a:b", "a b", "#c", "a\nb"}) {
    EXPECT_THROW(client_->addAlias(name, "URI:DIR2:a:b"), MervaException) << name;
  }
  // Compared after all the attempts: a refused restore must not have replaced the file any more
  // than a refused add may have appended to it.
  EXPECT_EQ(readFile(aliasesPath()), before);
  EXPECT_THROW(awaitTask(client_->verifyCap("URI:DIR2:a\n")), MervaException);
}

TEST_F(MervaClientTest, ListingGivesNamesKindsAndWholeSecondLinkTimes) {
  QString root = makeRoot();
  put(root, "f.txt", "x", 1700000123.75);
  awaitTask(client_->ensureDirectory("sub"));
  // The time given here does not matter, as the next line takes it away.
  put(root, "untimed", "y", 1);
  gateway_.file(root, "untimed")->hasLinkTime = false;
  auto entries = awaitTask(client_->listDirectory(""));
  // Stops the test here, as the lines below dereference the result.
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "f.txt");
  EXPECT_FALSE((*entries)[0].isDir);
  // The fraction is cut off, not rounded: 1700000123.75 would round to 1700000124.
  EXPECT_EQ((*entries)[0].linkmotime, 1700000123);
  EXPECT_EQ((*entries)[1].name, "sub");
  EXPECT_TRUE((*entries)[1].isDir);
  // A link without a time is reported as unknown, not as zero, which would read as a very old
  // file.
  EXPECT_EQ((*entries)[2].linkmotime, std::nullopt);
}

TEST_F(MervaClientTest, ListingAMissingPathOrAFile) {
  QString root = makeRoot();
  put(root, "f.txt", "x", 5);
  // A missing path is an ordinary answer, while a path that names a file is an error.
  EXPECT_EQ(awaitTask(client_->listDirectory("missing")), std::nullopt);
  EXPECT_EQ(failureOf(client_->listDirectory("f.txt")),
            "MervaException: Expected dirnode for \"f.txt\", got \"filenode\"");
}

TEST_F(MervaClientTest, EnsureDirectoryMakesItOnlyWhenMissing) {
  makeRoot();
  awaitTask(client_->ensureDirectory("Sync"));
  awaitTask(client_->ensureDirectory("Sync"));
  EXPECT_EQ(gateway_.count("POST"), 2);  // the root, then Sync once
}

TEST_F(MervaClientTest, PathSegmentsArePercentEncoded) {
  QString root = makeRoot();
  put(root, "a b/ü?#%.txt", "x", 5);
  // The slash between segments stays, and everything special inside a segment is escaped. Left
  // bare, ? would start the query, # the fragment and % an escape; ü becomes its two UTF-8 bytes,
  // C3 BC.
  EXPECT_TRUE(gateway_.requests.back().target.endsWith("/a%20b/%C3%BC%3F%23%25.txt"))
      << gateway_.requests.back().target.toStdString();
  EXPECT_TRUE(gateway_.file(root, "a b/ü?#%.txt"));
}

TEST_F(MervaClientTest, UploadsStreamWithTheirLengthAndDownloadsLandInTheTarget) {
  QString root = makeRoot();
  // 3145745 bytes: several megabytes with an uneven tail, so a transfer that handles only whole
  // blocks would lose the last 17.
  QByteArray data(3 * 1024 * 1024 + 17, 'q');
  put(root, "big.bin", data, 5);
  EXPECT_EQ(gateway_.requests.back().headers.value("content-length"),
            QByteArray::number(data.size()));
  EXPECT_EQ(gateway_.requests.back().headers.value("content-type"), "application/octet-stream");
  QString target = scratch_.path() + "/down";
  EXPECT_EQ(awaitTask(client_->downloadFile("", "big.bin", target)), data.size());
  EXPECT_EQ(readFile(target), data);
}

TEST_F(MervaClientTest, ARedirectIsNotFollowedAndNotTakenAsTheFile) {
  QString root = makeRoot();
  put(root, "f", "real", 5);
  // Qt 6 follows most redirects by default, so the client has to turn that off for the 302 itself
  // to surface as the failure.
  gateway_.failures.push_back({"GET", 302, "moved", "http://127.0.0.1:9/elsewhere"});
  QString target = scratch_.path() + "/down";
  EXPECT_EQ(failureOf(client_->downloadFile("", "f", target)), "MervaException(302): moved");
  EXPECT_NE(readFile(target), "moved");
}

TEST_F(MervaClientTest, NoProxyIsUsedEvenWhenTheApplicationHasOne) {
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 9));
  // Built after the proxy is set, so that the client is created under the setting it must ignore.
  // Nothing is expected to answer at the proxy's port, so a request sent through it would fail.
  MervaClient client(gateway_.url(), nodeDir_);
  EXPECT_NO_THROW(awaitTask(client.ensureRootAlias()));
  // The proxy belongs to the whole process and would otherwise carry over into later tests.
  // EXPECT_NO_THROW catches a failed request, so this line is still reached.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

TEST_F(MervaClientTest, ErrorsCarryTheStatusAndTheTrimmedBody) {
  makeRoot();
  gateway_.failures.push_back({"PUT", 500, "  disk full \n", ""});
  QString local = scratch_.path() + "/f";
  writeFile(local, "x");
  EXPECT_EQ(failureOf(client_->uploadFile("", "f", local)), "MervaException(500): disk full");
}

TEST_F(MervaClientTest, DeletingAMissingFileSucceeds) {
  QString root = makeRoot();
  put(root, "f", "x", 5);
  awaitTask(client_->deleteFile("", "f"));
  EXPECT_FALSE(gateway_.file(root, "f"));
  // The wanted state already holds, so a repeated deletion is not an error.
  EXPECT_NO_THROW(awaitTask(client_->deleteFile("", "f")));
}

TEST_F(MervaClientTest, CapsOfAnItem) {
  QString root = makeRoot();
  put(root, "f", "x", 5);
  auto caps = awaitTask(client_->getCaps("f"));
  // A plain uploaded file cannot be changed in place, so it has no write cap. Its read cap follows
  // from the content, which is why fileCap() is given "x".
  EXPECT_EQ(caps.readWriteCap, std::nullopt);
  EXPECT_EQ(caps.readOnlyCap, test::StandInGateway::fileCap("x"));
  // Unlike listing and deleting, asking for the caps of a missing item fails.
  EXPECT_EQ(failureOf(client_->getCaps("missing")),
            "MervaException(404): Item not found on the grid. Make sure it has been synced at "
            "least once.");
}

TEST_F(MervaClientTest, VerifyCapDescribesWhatTheCapNames) {
  QString root = makeRoot();
  EXPECT_EQ(awaitTask(client_->verifyCap(root)), "directory (0 items)");
  put(root, "f", QByteArray(2048, 'x'), 5);
  EXPECT_EQ(awaitTask(client_->verifyCap(root)), "directory (1 item)");
  awaitTask(client_->ensureDirectory("d"));
  EXPECT_EQ(awaitTask(client_->verifyCap(root)), "directory (2 items)");
  // An unknown cap is reported with the gateway's own status and text.
  EXPECT_EQ(failureOf(client_->verifyCap("URI:DIR2:unknown:cap")),
            "MervaException(410): unknown cap");
}

TEST(MervaClientFormatTest, FormatBytes) {
  // Units step by 1024 and, above plain bytes, show one decimal: 1023 stays in bytes, 1536 / 1024
  // gives 1.5 KB, and 1572864 / 1048576 gives 1.5 MB.
  const std::pair<qint64, const char*> cases[] = {
      {0, "0 B"},       {1023, "1023 B"},    {1024, "1.0 KB"},   {1536, "1.5 KB"},
      {2048, "2.0 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"}};
  for (auto [bytes, text] : cases) EXPECT_EQ(MervaClient::formatBytes(bytes), text) << bytes;
}

TEST_F(MervaClientTest, TheLogNamesCapsByTheirKindOnly) {
  // Started before the root is made, so the log lines about its creation are checked too.
  testing::internal::CaptureStdout();
  QString root = makeRoot();
  put(root, "f", "x", 5);
  awaitTask(client_->ensureDirectory("d"));
  awaitTask(client_->listDirectory(""));
  // Puts a cap inside an error body, so text that comes from the gateway has to be masked as well
  // as the client's own.
  gateway_.failures.push_back({"GET", 500, "cannot read URI:DIR2:leaked:key/d", ""});
  EXPECT_THROW(awaitTask(client_->listDirectory("")), MervaException);
  client_->addAlias("photos", "URI:DIR2:secretkey:fp");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find(root.toStdString()), std::string::npos);
  EXPECT_EQ(log.find("writekey"), std::string::npos);
  EXPECT_EQ(log.find("secretkey"), std::string::npos);
  EXPECT_EQ(log.find("leaked"), std::string::npos);
  // caps inside the listing
  EXPECT_EQ(log.find(test::StandInGateway::dirCap(*gateway_.find(root, "d")).toStdString()),
            std::string::npos);
  EXPECT_EQ(log.find("URI:DIR2:made"), std::string::npos);  // the mkdir answer
  // Shows that caps were logged in their shortened form; without it, an empty log would pass all
  // the checks above.
  EXPECT_NE(log.find("URI:DIR2:…"), std::string::npos);
}

TEST_F(MervaClientTest, AClosedClientFailsItsRequests) {
  makeRoot();
  // Later calls must end with an error of their own rather than hang on a closed connection.
  client_->dispose();
  EXPECT_EQ(failureOf(client_->listDirectory("")),
            "MervaException: The web client has been closed.");
}

}  // namespace
}  // namespace merva::app
