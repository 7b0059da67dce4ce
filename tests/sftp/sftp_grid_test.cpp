// The SFTP server of a real client node (`merva run` with [sftpd]) on a
// loopback grid of real processes, driven by OpenSSH's own `sftp` and `ssh`
// in batch mode: logins with a listed key and refusals of any other, the
// one command sshfs sends and the refusal of every other, and a file
// uploaded through the gateway fetched by its cap byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::sftp {
namespace {

using tests::ChildProcess;

struct Outcome {
  int status = -1;
  std::string output;
};

// A program run to its end (bounded by coreutils' timeout), stdout and
// stderr together.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/timeout", "60"});
  ChildProcess child(args, ChildProcess::Stderr::to_stdout);
  Outcome r;
  r.output = child.read_all(std::chrono::seconds(90));
  int status = child.wait();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

class SftpGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tests::TempDir;
    loop_ = new util::EventLoop;
    grid_ = new tests::ProcessGrid(*loop_, dir_->path(), 3);
    basedir_ = new std::string(*dir_ / "client");
    tests::merva_command(MERVA_PROGRAM,
                         {"create-client", "--introducer=" + grid_->introducer_furl(),
                          "--nickname=sftp-client", "--shares-needed=2", "--shares-happy=3",
                          "--shares-total=3", "--webport=tcp:0:interface=127.0.0.1", *basedir_});
    for (const char* key : {"host_key", "user_key", "other_key"}) {
      Outcome made =
          run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", *dir_ / key});
      ASSERT_EQ(made.status, 0) << made.output;
    }
    std::filesystem::copy_file(*dir_ / "user_key.pub", *dir_ / "probe_only");
    std::filesystem::copy_file(*dir_ / "host_key", *basedir_ + "/host_key");
    std::filesystem::copy_file(*dir_ / "host_key.pub", *basedir_ + "/host_key.pub");
    std::string user_key = read_file(*dir_ / "user_key.pub");
    user_key.erase(user_key.find_last_not_of("\n") + 1);
    std::ofstream(*basedir_ + "/accounts")
        << "# one account\n\n  alice " << user_key << " URI:LIT:\n";
    sftp_port_ = tests::free_loopback_port();
    std::ofstream(*basedir_ + "/merva.cfg", std::ios::app)
        << "\n[sftpd]\nenabled = true\nport = tcp:" << sftp_port_
        << ":interface=127.0.0.1\nhost_pubkey_file = host_key.pub\nhost_privkey_file = "
           "host_key\naccounts.file = accounts\n";
    client_ = tests::run_node(MERVA_PROGRAM, *basedir_).release();
    // The SFTP server is started before the gateway, which writes node.url.
    web_port_ = tests::port_of(tests::wait_for_node_file(*client_, *basedir_ + "/node.url"));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete grid_;
    delete loop_;
    delete dir_;
    delete basedir_;
  }

  static std::vector<std::string> ssh_options() {
    return {"-F", "/dev/null",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes",
            "-o", "IdentitiesOnly=yes",
            "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=20"};
  }
  // `sftp -b` with these commands, logged in as alice with `key`.
  static Outcome sftp(const std::vector<std::string>& commands,
                      const std::string& key = "user_key") {
    std::string batch = *dir_ / "batch";
    std::ofstream out(batch);
    for (const auto& c : commands) out << c << "\n";
    out.close();
    std::vector<std::string> args{
        "/usr/bin/sftp", "-b", batch, "-P", std::to_string(sftp_port_), "-i", *dir_ / key};
    for (auto& o : ssh_options()) args.push_back(o);
    args.push_back("alice@127.0.0.1");
    return run(args);
  }
  static Outcome ssh(const std::string& command) {
    std::vector<std::string> args{"/usr/bin/ssh", "-p", std::to_string(sftp_port_), "-i",
                                  *dir_ / "user_key"};
    for (auto& o : ssh_options()) args.push_back(o);
    args.push_back("alice@127.0.0.1");
    args.push_back(command);
    return run(args);
  }

  static tests::TempDir* dir_;
  static util::EventLoop* loop_;
  static tests::ProcessGrid* grid_;
  static ChildProcess* client_;
  static std::string* basedir_;
  static std::uint16_t sftp_port_;
  static std::uint16_t web_port_;
};

tests::TempDir* SftpGridTest::dir_ = nullptr;
util::EventLoop* SftpGridTest::loop_ = nullptr;
tests::ProcessGrid* SftpGridTest::grid_ = nullptr;
ChildProcess* SftpGridTest::client_ = nullptr;
std::string* SftpGridTest::basedir_ = nullptr;
std::uint16_t SftpGridTest::sftp_port_ = 0;
std::uint16_t SftpGridTest::web_port_ = 0;

TEST_F(SftpGridTest, OnlyTheListedKeyLogsIn) {
  Outcome listed = sftp({"pwd"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("Remote working directory: /"), std::string::npos) << listed.output;
  Outcome other = sftp({"pwd"}, "other_key");
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_NE(other.output.find("Permission denied"), std::string::npos) << other.output;
  EXPECT_EQ(other.output.find("Remote working directory"), std::string::npos) << other.output;
  // The listed public key alone can only probe: "acceptable" is no login.
  Outcome probe_only = sftp({"pwd"}, "probe_only");
  EXPECT_NE(probe_only.status, 0) << probe_only.output;
  EXPECT_EQ(probe_only.output.find("Remote working directory"), std::string::npos)
      << probe_only.output;
}

TEST_F(SftpGridTest, OnlyTheSshfsQueryIsAnsweredAsACommand) {
  Outcome df = ssh("df -P -k /");
  EXPECT_EQ(df.status, 0) << df.output;
  EXPECT_EQ(df.output,
            "Filesystem         1024-blocks      Used Available Capacity Mounted on\r\n"
            "merva                628318530 314159265 314159265      50% /\r\n");
  for (const char* command : {"ls", "scp -t /", "df -P -k /tmp"}) {
    Outcome refused = ssh(command);
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.output,
              "This server supports only the SFTP protocol. It does not support SCP,\r\n"
              "interactive shell sessions, or commands other than one needed by sshfs.\r\n")
        << command;
  }
}

TEST_F(SftpGridTest, AFileFetchedByItsCapIsByteForByteTheUpload) {
  std::string data = random_text(300000, 7);
  tests::HttpResult put;
  for (int attempt = 0; attempt < 100; ++attempt) {
    put = tests::http_fetch(web_port_, {"PUT", "/uri", {}, data});
    if (put.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // servers still connecting
  }
  ASSERT_EQ(put.status, 200u) << put.body;
  ASSERT_EQ(put.body.rfind("URI:CHK:", 0), 0u) << put.body;
  std::string local = *dir_ / "fetched";
  Outcome get = sftp({"get /uri/" + put.body + " " + local, "ls -l /uri/" + put.body});
  ASSERT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(read_file(local), data);
  // A file reached by its cap: no parent, so no write; its size from the cap.
  EXPECT_NE(get.output.find("-r--r--r--    ? 0        0          300000 "), std::string::npos)
      << get.output;
}

TEST_F(SftpGridTest, ANodeWithoutAnAccountsFileDoesNotStart) {
  std::string basedir = *dir_ / "no-accounts";
  tests::merva_command(MERVA_PROGRAM, {"create-client", "--introducer=" + grid_->introducer_furl(),
                                       "--webport=none", basedir});
  std::filesystem::copy_file(*dir_ / "host_key", basedir + "/host_key");
  std::filesystem::copy_file(*dir_ / "host_key.pub", basedir + "/host_key.pub");
  std::ofstream(basedir + "/merva.cfg", std::ios::app)
      << "\n[sftpd]\nenabled = true\nport = tcp:" << tests::free_loopback_port()
      << ":interface=127.0.0.1\nhost_pubkey_file = host_key.pub\nhost_privkey_file = host_key\n";
  Outcome node = run({MERVA_PROGRAM, "run", basedir});
  EXPECT_NE(node.status, 0) << node.output;
  EXPECT_NE(node.output.find("must provide an account file"), std::string::npos) << node.output;
}

// A new mutable directory made through the gateway, reached as
// /uri/<cap> over SFTP.
std::string make_directory(std::uint16_t web_port) {
  tests::HttpResult made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    made = tests::http_fetch(web_port, {"POST", "/uri?t=mkdir", {}, ""});
    if (made.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // servers still connecting
  }
  EXPECT_EQ(made.status, 200u) << made.body;
  return "/uri/" + made.body;
}

TEST_F(SftpGridTest, FilesAndDirectoriesChangeThroughSftp) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  std::string data = random_text(150000, 3);
  std::ofstream(*dir_ / "upload", std::ios::binary) << data;
  Outcome changed =
      sftp({"put " + (*dir_ / "upload") + " " + d + "/a.txt",
            "get " + d + "/a.txt " + (*dir_ / "download"), "mkdir " + d + "/sub", "ls -l " + d,
            "rename " + d + "/a.txt " + d + "/sub/b.txt", "ls " + d + "/sub",
            "rm " + d + "/sub/b.txt", "rmdir " + d + "/sub", "ls -l " + d});
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(read_file(*dir_ / "download"), data);
  // The listing line: mode, link count, owner and group, size, time, name.
  EXPECT_NE(changed.output.find("-rw-rw-rw-    1 merva    merva      150000 "), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find("drwxrwxrwx    1 merva    merva           0 "), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find("sub/b.txt"), std::string::npos) << changed.output;
  std::size_t last_ls = changed.output.rfind("sftp> ls -l");
  EXPECT_EQ(changed.output.find("a.txt", last_ls), std::string::npos) << changed.output;
  EXPECT_EQ(changed.output.find("sub", last_ls + 12 + d.size()), std::string::npos)
      << changed.output;
}

// paramiko, since OpenSSH's sftp cannot write at an offset or set times.
TEST_F(SftpGridTest, AttributesAndAHugeOffsetThroughParamiko) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  std::string script = *dir_ / "client.py";
  std::ofstream(script) << R"PY(
import sys, paramiko
port, key, d = int(sys.argv[1]), sys.argv[2], sys.argv[3]
t = paramiko.Transport(("127.0.0.1", port))
t.connect(username="alice", pkey=paramiko.Ed25519Key.from_private_key_file(key))
s = paramiko.SFTPClient.from_transport(t)
f = s.open(d + "/f", "w")
f.write(b"twelve bytes")
f.seek(10 * 1024 ** 3)
try:
    f.write(b"x")
    f.flush()
    print("huge write: accepted")
except IOError as e:
    print("huge write: refused")
try:
    f.close()
    print("close: ok")
except IOError:
    print("close: failed")
g = s.open(d + "/g", "w"); g.write(b"twelve bytes"); g.close()
print("g size:", s.stat(d + "/g").st_size)
s.chmod(d + "/g", 0o444)
print("g mode: %o" % s.stat(d + "/g").st_mode)
s.chmod(d + "/g", 0o644)
print("g mode again: %o" % s.stat(d + "/g").st_mode)
s.utime(d + "/g", (1000000000, 1000000000))
print("utime: ok")
print("g mtime:", s.stat(d + "/g").st_mtime)
print("dir mode: %o" % s.stat(d).st_mode)
try:
    s.open(d + "/missing", "r")
except IOError as e:
    print("missing:", e.errno)
t.close()
)PY";
  Outcome r = run({"/usr/bin/python3", script, std::to_string(sftp_port_), *dir_ / "user_key", d});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line :
       {"huge write: refused", "g size: 12", "g mode: 100444", "g mode again: 100666",
        "utime: ok", "dir mode: 40777", "missing: 2"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
  // The stored mtime is kept, but a listing shows the time the entry was
  // last changed, which outranks it.
  EXPECT_EQ(r.output.find("g mtime: 1000000000"), std::string::npos) << r.output;
}

// paramiko's prefetch sends a READ for every piece of the file at once,
// more than the server takes on at a time: the rest wait their turn and
// the file still arrives whole.
TEST_F(SftpGridTest, APrefetchingClientGetsALargeFileWhole) {
  std::string data = random_text(6 * 1024 * 1024, 11);
  tests::HttpResult put = tests::http_fetch(web_port_, {"PUT", "/uri", {}, data});
  ASSERT_EQ(put.status, 200u) << put.body;
  std::string expected = *dir_ / "expected";
  std::ofstream(expected, std::ios::binary) << data;
  std::string script = *dir_ / "prefetch.py";
  std::ofstream(script) << R"PY(
import io, sys, paramiko
port, key, path, expected = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
t = paramiko.Transport(("127.0.0.1", port))
t.connect(username="alice", pkey=paramiko.Ed25519Key.from_private_key_file(key))
s = paramiko.SFTPClient.from_transport(t)
out = io.BytesIO()
s.getfo(path, out, prefetch=True)
got = out.getvalue()
print("got", len(got), "bytes,", "same" if got == open(expected, "rb").read() else "different")
t.close()
)PY";
  Outcome r = run({"/usr/bin/python3", script, std::to_string(sftp_port_), *dir_ / "user_key",
                   "/uri/" + put.body, expected});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("got " + std::to_string(data.size()) + " bytes, same"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace merva::sftp
