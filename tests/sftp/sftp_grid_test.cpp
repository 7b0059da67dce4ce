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
#include <optional>
#include <random>
#include <thread>

#include "node/util/jsonbytes.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/openssh_options.hpp"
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
    for (const char* key : {"host_key", "user_key", "other_key", "ecdsa_key"}) {
      Outcome made = run({"/usr/bin/ssh-keygen", "-q", "-t",
                          std::string_view(key) == "ecdsa_key" ? "ecdsa" : "ed25519", "-N", "",
                          "-f", *dir_ / key});
      ASSERT_EQ(made.status, 0) << made.output;
    }
    std::filesystem::copy_file(*dir_ / "user_key.pub", *dir_ / "probe_only");
    std::filesystem::copy_file(*dir_ / "host_key", *basedir_ + "/host_key");
    std::filesystem::copy_file(*dir_ / "host_key.pub", *basedir_ + "/host_key.pub");
    std::string user_key = read_file(*dir_ / "user_key.pub");
    user_key.erase(user_key.find_last_not_of("\n") + 1);
    std::string ecdsa_key = read_file(*dir_ / "ecdsa_key.pub");
    ecdsa_key.erase(ecdsa_key.find_last_not_of("\n") + 1);
    std::ofstream(*basedir_ + "/accounts") << "# two accounts\n\n  alice " << user_key
                                           << " URI:LIT:\nbob " << ecdsa_key << " URI:LIT:\n";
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

  // `sftp -b` with these commands, logged in as alice with `key`.
  static Outcome sftp(const std::vector<std::string>& commands, const std::string& key = "user_key",
                      const std::string& user = "alice") {
    std::string batch = *dir_ / "batch";
    std::ofstream out(batch);
    for (const auto& c : commands) out << c << "\n";
    out.close();
    std::vector<std::string> args{
        "/usr/bin/sftp", "-b", batch, "-P", std::to_string(sftp_port_), "-i", *dir_ / key};
    for (auto& o : tests::openssh_options()) args.push_back(o);
    args.push_back(user + "@127.0.0.1");
    return run(args);
  }
  static Outcome ssh(const std::string& command) {
    std::vector<std::string> args{"/usr/bin/ssh", "-p", std::to_string(sftp_port_), "-i",
                                  *dir_ / "user_key"};
    for (auto& o : tests::openssh_options()) args.push_back(o);
    args.push_back("alice@127.0.0.1");
    args.push_back(command);
    return run(args);
  }

  // A paramiko script after a prelude: `connect()` logs in as alice,
  // `ask(s, type, *fields)` sends a raw request without waiting, and
  // `answers(s, nums)` waits for the answers of those requests (the status
  // code, or the reply's type for any other answer).
  static Outcome paramiko(const std::string& name, const std::string& body,
                          std::vector<std::string> args = {}) {
    std::string script = *dir_ / (name + ".py");
    std::ofstream(script) << R"PY(
import sys, os, time, json, base64, socket, paramiko
from paramiko.py3compat import long
from paramiko.sftp import CMD_READ, CMD_WRITE, CMD_CLOSE, CMD_OPEN, CMD_STATUS
port, key = int(sys.argv[1]), sys.argv[2]
args = sys.argv[3:]
def connect():
    t = paramiko.Transport(("127.0.0.1", port))
    t.connect(username="alice", pkey=paramiko.Ed25519Key.from_private_key_file(key))
    return t
def ask(s, t, *fields):
    return s._async_request(type(None), t, *fields)
def answers(s, nums):
    got = {}
    while len(got) < len(nums):
        t, data = s._read_packet()
        m = paramiko.Message(data)
        num = m.get_int()
        s._expecting.pop(num, None)
        got[num] = m.get_int() if t == CMD_STATUS else "reply %d" % t
    return got
)PY" << body;
    std::vector<std::string> argv{"/usr/bin/python3", script, std::to_string(sftp_port_),
                                  *dir_ / "user_key"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // What the node printed so far.
  static std::string node_log() { return read_file(tests::run_log(*basedir_)); }
  // The gateway's answer to GET `path`.
  static tests::HttpResult get(const std::string& path) {
    return tests::http_fetch(web_port_, {"GET", path, {}, ""});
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
  // Every key type the SSH library parses, not only "ssh-" ones.
  Outcome ecdsa = sftp({"pwd"}, "ecdsa_key", "bob");
  EXPECT_EQ(ecdsa.status, 0) << ecdsa.output;
  EXPECT_NE(ecdsa.output.find("Remote working directory: /"), std::string::npos) << ecdsa.output;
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

// A client that asks for a channel and runs a command on it along with its
// login, without waiting for the answer, reaches the session before it has
// left the loop: the channel is refused, and the node lives on.
TEST_F(SftpGridTest, AChannelAskedForWithTheLoginIsRefused) {
  Outcome r = paramiko("pipelined_login", R"PY(
from paramiko import auth_handler
from paramiko.common import MSG_SERVICE_ACCEPT, cMSG_CHANNEL_OPEN, cMSG_CHANNEL_REQUEST
table = auth_handler.AuthHandler._client_handler_table
login = table[MSG_SERVICE_ACCEPT]
def with_command(self, m):
    # The login, a session channel and a command on it (whichever number
    # the server gives it), in one segment.
    sock = self.transport.sock
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    login(self, m)
    o = paramiko.Message(); o.add_byte(cMSG_CHANNEL_OPEN); o.add_string("session")
    o.add_int(0); o.add_int(1 << 20); o.add_int(32768)
    self.transport._send_message(o)
    for number in range(64):
        e = paramiko.Message(); e.add_byte(cMSG_CHANNEL_REQUEST); e.add_int(number)
        e.add_string("exec"); e.add_boolean(False); e.add_string("ls")
        self.transport._send_message(e)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
table[MSG_SERVICE_ACCEPT] = with_command
refused = []
handlers = paramiko.Transport._handler_table
real_failure = handlers[paramiko.common.MSG_CHANNEL_OPEN_FAILURE]
def failure(self, m):
    refused.append(True)
    real_failure(self, m)
handlers[paramiko.common.MSG_CHANNEL_OPEN_FAILURE] = failure
t = connect()
for _ in range(100):
    if refused: break
    time.sleep(0.05)
print("refused:", bool(refused))
t.close()
table[MSG_SERVICE_ACCEPT] = login
t = connect(); s = paramiko.SFTPClient.from_transport(t)
print("then:", s.normalize("."))
t.close()
)PY");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("refused: True"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("then: /"), std::string::npos) << r.output;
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
            // A directory is not moved below itself ("-": the batch goes on).
            "mkdir " + d + "/sub/inner", "-rename " + d + "/sub " + d + "/sub/inner/moved",
            "ls " + d + "/sub/inner", "rmdir " + d + "/sub/inner", "rm " + d + "/sub/b.txt",
            "rmdir " + d + "/sub", "ls -l " + d});
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(read_file(*dir_ / "download"), data);
  // The listing line: mode, link count, owner and group, size, time, name.
  EXPECT_NE(changed.output.find("-rw-rw-rw-    1 merva    merva      150000 "), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find("drwxrwxrwx    1 merva    merva           0 "), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find("sub/b.txt"), std::string::npos) << changed.output;
  // The listing of inner, up to the next command, holds nothing moved.
  const std::size_t inner = changed.output.find("sftp> ls " + d + "/sub/inner");
  ASSERT_NE(inner, std::string::npos) << changed.output;
  const std::size_t next = changed.output.find("sftp>", inner + 5);
  EXPECT_EQ(changed.output.substr(inner, next - inner).find("moved"), std::string::npos)
      << changed.output;
  std::size_t last_ls = changed.output.rfind("sftp> ls -l");
  EXPECT_EQ(changed.output.find("a.txt", last_ls), std::string::npos) << changed.output;
  EXPECT_EQ(changed.output.find("sub", last_ls + 12 + d.size()), std::string::npos)
      << changed.output;
}

// A file of several segments written in order has its key hashed while the
// writes arrive, one written out of order has it hashed at close: either
// way its cap is the one the gateway gives the same contents.
TEST_F(SftpGridTest, AFileWrittenInOrderOrNotGetsTheCapOfItsContents) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  std::string data = random_text(3 * 1024 * 1024 + 5, 17);
  tests::HttpResult put = tests::http_fetch(web_port_, {"PUT", "/uri", {}, data});
  ASSERT_EQ(put.status, 200u) << put.body;
  std::string local = *dir_ / "segments";
  std::ofstream(local, std::ios::binary) << data;
  Outcome in_order = sftp({"put " + local + " " + d + "/in_order"});
  ASSERT_EQ(in_order.status, 0) << in_order.output;
  Outcome out_of_order = paramiko("out_of_order", R"PY(
t = connect(); s = paramiko.SFTPClient.from_transport(t)
data = open(args[1], "rb").read()
half = len(data) // 2
f = s.open(args[0] + "/out_of_order", "w")
f.seek(half); f.write(data[half:])
f.seek(0); f.write(data[:half])
f.close()
print("closed")
t.close()
)PY",
                                  {d, local});
  ASSERT_EQ(out_of_order.status, 0) << out_of_order.output;
  for (const char* name : {"/in_order", "/out_of_order"}) {
    EXPECT_EQ(get(d + name + "?t=uri").body, put.body) << name;
  }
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
f.seek(2 ** 63)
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
  for (const char* line : {"huge write: refused", "g size: 12", "g mode: 100444",
                           "g mode again: 100666", "utime: ok", "dir mode: 40777", "missing: 2"}) {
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
  EXPECT_NE(r.output.find("got " + std::to_string(data.size()) + " bytes, same"), std::string::npos)
      << r.output;
}

// A write cap of a mutable file that has no shares anywhere: the download
// fails at open. READ and WRITE are both in flight before it fails.
TEST_F(SftpGridTest, AHandleWhoseDownloadFailedAnswersEveryRequest) {
  Outcome r = paramiko("failed_open", R"PY(
def b32(n): return base64.b32encode(os.urandom(n)).decode().lower().rstrip("=")
t = connect(); s = paramiko.SFTPClient.from_transport(t)
f = s.open("/uri/URI:SSK:%s:%s" % (b32(16), b32(32)), "r+")
rn = ask(s, CMD_READ, f.handle, long(0), 100)
wn = ask(s, CMD_WRITE, f.handle, long(0), b"new bytes")
got = answers(s, [rn, wn])
print("read:", got[rn]); print("write:", got[wn])
rn = ask(s, CMD_READ, f.handle, long(0), 100)
print("later read:", answers(s, [rn])[rn])
cn = ask(s, CMD_CLOSE, f.handle)
print("close:", answers(s, [cn])[cn])
print("root: %o" % s.stat("/").st_mode)
t.close()
)PY");
  ASSERT_EQ(r.status, 0) << r.output;
  // The close is answered too (a failure when it had a write to commit).
  for (const char* line : {"read: 4", "write: 4", "later read: 4", "close: ", "root: 100"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  Outcome after = sftp({"pwd"});
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(node_log().find("AddressSanitizer"), std::string::npos);
}

// The client sends CLOSE and then ends the channel at once: the answer to
// the CLOSE still comes, and the file is there afterwards.
TEST_F(SftpGridTest, ACloseRightBeforeTheChannelEndsStillCommits) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  Outcome r = paramiko("close_then_eof", R"PY(
import struct
t = connect(); s = paramiko.SFTPClient.from_transport(t)
f = s.open(args[0] + "/eof.txt", "w")
f.write(b"written before the end"); f.flush()
close = struct.pack(">BII", CMD_CLOSE, 99, len(f.handle)) + f.handle
chan = s.sock
chan.sendall(struct.pack(">I", len(close)) + close)
chan.shutdown_write()
t_, data = s._read_packet()
m = paramiko.Message(data)
print("close answer:", m.get_int(), m.get_int())
print("exit:", chan.recv_exit_status())
t.close()
)PY",
                       {d});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("close answer: 99 0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("exit: 0"), std::string::npos) << r.output;
  tests::HttpResult got = get(d + "/eof.txt");
  EXPECT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.body, "written before the end");
}

// Two SFTP channels on one connection: the end of one abandons nothing the
// other has open.
TEST_F(SftpGridTest, AChannelEndingLeavesTheOtherChannelsFilesAlone) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  Outcome r = paramiko("two_channels", R"PY(
t = connect()
one = paramiko.SFTPClient.from_transport(t)
two = paramiko.SFTPClient.from_transport(t)
f = two.open(args[0] + "/two.txt", "w")
f.write(b"first half, "); f.flush()
g = one.open(args[0] + "/one.txt", "w"); g.write(b"never closed"); g.flush()
one.close()
time.sleep(1)
f.write(b"second half"); f.close()
print("closed")
print("listing:", sorted(two.listdir(args[0])))
t.close()
)PY",
                       {d});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("closed"), std::string::npos) << r.output;
  // The file the ended channel left open commits nothing.
  EXPECT_NE(r.output.find("listing: ['two.txt']"), std::string::npos) << r.output;
  EXPECT_EQ(get(d + "/two.txt").body, "first half, second half");
}

// A read handle closed after its first read stops its download: the
// operation ends short of the whole file, and no local copy is left.
TEST_F(SftpGridTest, ClosingAReadHandleStopsItsDownload) {
  const std::size_t size = 24 * 1024 * 1024;
  tests::HttpResult put = tests::http_fetch(web_port_, {"PUT", "/uri", {}, random_text(size, 5)});
  ASSERT_EQ(put.status, 200u) << put.body;
  Outcome r = paramiko("early_close", R"PY(
t = connect(); s = paramiko.SFTPClient.from_transport(t)
f = s.open("/uri/" + args[0], "r")
print("first bytes:", len(f.read(1000)))
f.close()
print("closed")
t.close()
)PY",
                       {put.body});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("first bytes: 1000"), std::string::npos) << r.output;
  // The download (the node's latest) ends, having fetched only the first
  // few segments of the file.
  for (int attempt = 0; attempt < 150; ++attempt) {
    std::string json = get("/status?t=json").body;
    if (json.substr(0, json.find("\"recent\"")).find(std::to_string(size)) == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string page = get("/status").body;
  int latest = -1;
  for (std::size_t at = page.find("down-"); at != std::string::npos;
       at = page.find("down-", at + 1))
    latest = std::max(latest, std::atoi(page.c_str() + at + 5));
  ASSERT_GE(latest, 0) << page;
  tests::HttpResult events = get("/status/down-" + std::to_string(latest) + "/event_json");
  ASSERT_EQ(events.status, 200u) << events.body;
  Value parsed = util::jsonbytes::loads(events.body);
  std::uint64_t fetched = 0;
  for (const Value& segment : parsed.at(Value("segment")).items()) {
    const Value* length = segment.find(Value("segment_length"));
    if (length && length->is_integer()) fetched += static_cast<std::uint64_t>(length->as_int64());
  }
  EXPECT_GT(fetched, 0u);
  EXPECT_LT(fetched, size / 2) << events.body.substr(0, 2000);
  // No local copy is left open in the node's temporary folder.
  std::string tempdir = std::filesystem::canonical(*basedir_ + "/tmp");
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(client_->pid()) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    EXPECT_NE(target.rfind(tempdir, 0), 0u) << target;
  }
}

// Sessions at once, each on the connection it has to itself: every put
// and get comes back whole, whichever thread each session's bytes were
// enciphered on.
TEST_F(SftpGridTest, ConcurrentSessionsEachMoveTheirOwnFilesWhole) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  Outcome r = paramiko("concurrent", R"PY(
import io, threading, hashlib
results = {}
def session(i):
    try:
        t = connect(); s = paramiko.SFTPClient.from_transport(t)
        data = os.urandom(1536 * 1024 + 7 * i)
        name = "%s/c%d" % (args[0], i)
        s.putfo(io.BytesIO(data), name)
        out = io.BytesIO()
        s.getfo(name, out, prefetch=True)
        results[i] = (out.getvalue() == data, hashlib.sha256(data).hexdigest())
        t.close()
    except Exception as e:
        results[i] = (False, repr(e))
threads = [threading.Thread(target=session, args=(i,)) for i in range(4)]
for th in threads: th.start()
for th in threads: th.join()
for i in sorted(results):
    print("session %d:" % i, "same" if results[i][0] else "different", results[i][1])
)PY",
                       {d});
  ASSERT_EQ(r.status, 0) << r.output;
  for (int i = 0; i < 4; ++i) {
    const std::string line = "session " + std::to_string(i) + ": same ";
    const std::size_t at = r.output.find(line);
    ASSERT_NE(at, std::string::npos) << r.output;
    // The grid holds the same bytes as the session read back.
    tests::HttpResult got = get(d + "/c" + std::to_string(i));
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.body.size(), 1536u * 1024 + 7 * i);
  }
  EXPECT_EQ(node_log().find("AddressSanitizer"), std::string::npos);
}

// Clients that drop their connection mid-transfer: one right after sending
// the CLOSE of a large put (the upload goes on, and commits), one with a
// put never closed (nothing is committed), one in the middle of a get with
// reads in flight. The node serves the next session as before.
TEST_F(SftpGridTest, ClientsThatDropTheirConnectionMidTransferLoseOnlyTheirOwn) {
  const std::string d = make_directory(web_port_);
  ASSERT_FALSE(HasFailure());
  std::string big = random_text(8 * 1024 * 1024, 23);
  tests::HttpResult put = tests::http_fetch(web_port_, {"PUT", "/uri", {}, big});
  ASSERT_EQ(put.status, 200u) << put.body;
  std::string local = *dir_ / "dropped_put";
  std::ofstream(local, std::ios::binary) << big;
  Outcome r = paramiko("drops", R"PY(
import socket
data = open(args[1], "rb").read()
# The CLOSE of a 4 MiB put goes out, then the connection drops at once.
t = connect(); s = paramiko.SFTPClient.from_transport(t)
f = s.open(args[0] + "/closed.bin", "w")
f.set_pipelined(True)
for at in range(0, 4 * 1024 * 1024, 32768): f.write(data[at:at + 32768])
ask(s, CMD_CLOSE, f.handle)
# TCP's end comes after every byte sent before it.
t.sock.shutdown(socket.SHUT_WR); time.sleep(0.5); t.sock.close()
print("dropped after close")
# A put dropped before its CLOSE.
t = connect(); s = paramiko.SFTPClient.from_transport(t)
f = s.open(args[0] + "/unclosed.bin", "w")
f.write(data[:1024 * 1024]); f.flush()
t.sock.shutdown(socket.SHUT_RDWR); t.sock.close()
print("dropped before close")
# A get with many reads in flight.
t = connect(); s = paramiko.SFTPClient.from_transport(t)
f = s.open("/uri/" + args[2], "r")
nums = [ask(s, CMD_READ, f.handle, long(at), 65536) for at in range(0, 8 * 1024 * 1024, 65536)]
s._read_packet()
t.sock.shutdown(socket.SHUT_RDWR); t.sock.close()
print("dropped mid get")
)PY",
                       {d, local, put.body});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"dropped after close", "dropped before close", "dropped mid get"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  // The CLOSE received before the drop commits its file, whole.
  tests::HttpResult closed;
  for (int attempt = 0; attempt < 300; ++attempt) {
    closed = get(d + "/closed.bin");
    if (closed.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(closed.status, 200u) << closed.body.substr(0, 200);
  EXPECT_TRUE(closed.body == big.substr(0, 4 * 1024 * 1024)) << closed.body.size();
  Outcome after = sftp({"ls " + d, "get " + d + "/closed.bin " + (*dir_ / "closed_back")});
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(after.output.find("unclosed.bin"), std::string::npos) << after.output;
  EXPECT_TRUE(read_file(*dir_ / "closed_back") == big.substr(0, 4 * 1024 * 1024));
  EXPECT_EQ(node_log().find("AddressSanitizer"), std::string::npos);
}

// Each bound hit once: open handles per channel, channels per connection,
// connections not yet logged in.
TEST_F(SftpGridTest, TheResourceBoundsAnswerClearly) {
  Outcome r = paramiko("bounds", R"PY(
t = connect(); s = paramiko.SFTPClient.from_transport(t)
files = [s.open("/uri/URI:LIT:nbswy3dp", "r") for _ in range(64)]
try:
    s.open("/uri/URI:LIT:nbswy3dp", "r")
    print("handle 65: opened")
except IOError as e:
    print("handle 65: refused:", e)
files.pop().close()
s.open("/uri/URI:LIT:nbswy3dp", "r")
print("after a close: opened")
more = [paramiko.SFTPClient.from_transport(t) for _ in range(7)]
try:
    paramiko.SFTPClient.from_transport(t)
    print("channel 9: opened")
except Exception as e:
    print("channel 9: refused")
more.pop().close()
time.sleep(0.5)
paramiko.SFTPClient.from_transport(t)
print("after a channel ended: opened")
t.close()
waiting = []
for _ in range(32):
    c = socket.create_connection(("127.0.0.1", port)); c.settimeout(20)
    waiting.append(c)
for c in waiting: c.recv(4)
newest = socket.create_connection(("127.0.0.1", port)); newest.settimeout(20)
try:
    print("connection 33:", "dropped" if newest.recv(4) == b"" else "served")
except ConnectionResetError:
    print("connection 33: dropped")
for c in waiting: c.close()
time.sleep(0.5)
t = connect(); print("login after: ok"); t.close()
)PY");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line :
       {"handle 65: refused: too many open handles on this channel (at most 64)",
        "after a close: opened", "channel 9: refused", "after a channel ended: opened",
        "connection 33: dropped", "login after: ok"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
}

}  // namespace
}  // namespace merva::sftp
