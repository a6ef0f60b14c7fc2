// Downloads and the update: what reaches the disk, what is refused, and what gets started.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/installation_settings.h"
#include "platform/process.h"
#include "platform/registry_hive.h"
#include "platform/registry_store.h"
#include "web/web_service.h"
#include "web_fixture.h"

namespace kelvara::testing {
namespace {

namespace fs = std::filesystem;
using namespace kelvara::web;

// Gives an empty string for a file that is missing as well as for an empty one; the wait for a
// started program's record relies on that.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& data) {
  // An ofstream does not create folders, so the parents are made first. The temporary stream
  // closes at the end of its statement, and the data can be read back at once.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Bytes that are no text: a download must arrive exactly.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  // A fixed seed makes the bytes the same on each call, so a test can build its payload again
  // instead of keeping it. It must not be 0, since xor and shifts would then give zeros for ever.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(WebTest, DownloadResults) {
  const std::string body = Payload(100000);
  struct Case {
    const char* what;
    std::string raw;
    int result;
  } cases[] = {
      {"200 with its length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + body,
       kDownloadOk},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found", kDownloadFailed},
      {"no length", "HTTP/1.0 200 OK\r\n\r\n" + body, kDownloadFailed},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", kDownloadFailed},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100001\r\nConnection: close\r\n\r\n" + body,
       kDownloadFailed},
      {"length near 2^32", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\nConnection: close\r\n\r\n" + body,
       kDownloadFailed},
      {"length 2^64 - 1",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\nConnection: close\r\n\r\n" + body,
       kDownloadFailed},
  };
  for (const auto& c : cases) {
    // The raw form is used because SetReply would compute a true length. The "short body" case
    // announces 100001 bytes and sends 100000, so the close comes one byte early.
    server.SetRaw("/f/Kelvara.exe", c.raw);
    fs::path target = RootPath() / "dl" / "new" / "deeper" / "Kelvara.exe";  // folders are created
    EXPECT_EQ(Download(server.Url("/f/Kelvara.exe"), target), c.result) << c.what;
    if (c.result == kDownloadOk) EXPECT_EQ(ReadFile(target), body) << c.what;
    else EXPECT_FALSE(fs::exists(target)) << c.what << ": a failed download leaves no file";
    // Removing the tree makes the next case create the folders again and keeps an earlier file
    // from being taken for its result.
    fs::remove_all(RootPath() / "dl");
  }

  // A target that cannot be created (its folder is a file).
  WriteFile(RootPath() / "blocker", "x");
  // The first case's reply is a good one, so the failure below comes from the target alone, and it
  // has a result code of its own.
  server.SetRaw("/f/Kelvara.exe", cases[0].raw);
  EXPECT_EQ(Download(server.Url("/f/Kelvara.exe"), RootPath() / "blocker" / "Kelvara.exe"), kDownloadTargetNotCreated);
  // Only HTTP: the URL of an answer never reads local files.
  EXPECT_EQ(Download("file:///etc/hostname", RootPath() / "copy"), kDownloadFailed);
  EXPECT_FALSE(fs::exists(RootPath() / "copy"));
}

TEST_F(WebTest, SignatureCheckAgreesWithOpenssl) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "the openssl tool is not installed";
  fs::path dir = RootPath() / "sig";
  fs::create_directories(dir);
  WriteFile(dir / "file", Payload(5000));
  auto run = [](const std::vector<std::string>& argv) { return RunProcess(argv).exitCode; };
  ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()}), 0);
  ASSERT_EQ(run({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-pubout", "-outform", "DER", "-out",
                 (dir / "pub.der").string()}),
            0);
  // Key and signature come from the openssl tool, independent of the test's own signing helper.
  // Ed25519 signs the message itself and not a digest of it, hence -rawin.
  ASSERT_EQ(run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir / "key.pem").string(), "-in",
                 (dir / "file").string(), "-out", (dir / "file.sig").string()}),
            0);
  std::string der = ReadFile(dir / "pub.der");
  ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the raw key
  std::array<uint8_t, 32> key;
  std::copy(der.end() - 32, der.end(), key.begin());
  std::string sig = ReadFile(dir / "file.sig");
  std::vector<uint8_t> signature(sig.begin(), sig.end());
  EXPECT_TRUE(VerifyFileSignature(dir / "file", signature, key));
  // Flips a single bit. The same xor further down restores it, so the refusal after that is due to
  // the changed file and not to the signature.
  signature[10] ^= 1;
  EXPECT_FALSE(VerifyFileSignature(dir / "file", signature, key));
  signature[10] ^= 1;
  WriteFile(dir / "file", Payload(5000) + "x");
  EXPECT_FALSE(VerifyFileSignature(dir / "file", signature, key));
  signature.pop_back();
  EXPECT_FALSE(VerifyFileSignature(dir / "file", signature, key));
}

// The update path end to end: a version answer offers a URL; the new program is a small script
// that records where it runs and with which arguments.
class WebUpdateTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    auto pub = key.PublicKey();
    // The key's public half goes into the settings that the update reads, so what key signs counts
    // as the publisher's. Reading it back first keeps a broken setup from looking like a refused
    // signature.
    SetBinarySetting("PublisherKey", pub.data(), pub.size());
    ASSERT_EQ(installation::PublisherKey(), pub);
    media = RootPath() / "media" / "E";
    appPath = media / "Kelvara.exe";
    WriteFile(appPath, "old program");
    SetAppPath(appPath.string());
    marker = RootPath() / "started.txt";
    // The record's full path is written into the script, so it lands in the same place whichever
    // folder the program is started in. Its first line is that folder, followed by one "arg:" line
    // for each argument.
    program = "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; } > '" + marker.string() + "'\n";
    // Holds the instance mutex as the running program would; the tests then look at whether the
    // update gave it up.
    ASSERT_EQ(NamedMutex::Create("Global\\NORVEXS-KELVARA_RUNNING", &lock), ERROR_SUCCESS);
    launch.instanceLock = lock.get();
    launch.commandLine = "/NORVEXE";
    launch.workingFolder = RootPath() / "temp" / "Norvault";
    launch.startedPid = &pid;
  }
  void TearDown() override {
    // The flag has to go first: while a folder is immutable, neither its mode nor its entries can
    // be changed, not even by root.
    if (immutable) SetImmutable(media, false);
    ::chmod(media.c_str(), 0755);
    WebTest::TearDown();
  }

  void Serve(const std::string& file, const std::string& signature) {
    server.SetReply("/new/Kelvara.exe", 200, file);
    // An empty signature sets no reply, so the server answers 404 for it unless an earlier call
    // left one in place.
    if (!signature.empty()) server.SetReply("/new/Kelvara.exe.sig", 200, signature);
  }
  std::string Url() const { return server.Url("/new/Kelvara.exe"); }

  // The started program's record, once it has ended.
  std::string WaitForStarted() {
    // pid keeps its initial -1 when nothing was started, and the result is then empty.
    if (pid <= 0) return "";
    uint32_t code = 99;
    EXPECT_EQ(WaitForProcess(pid, 10000, &code), ERROR_SUCCESS);
    EXPECT_EQ(code, 0u);
    return ReadFile(marker);
  }

  static bool SetImmutable(const fs::path& dir, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes. This fails on file
    // systems without such flags and for processes without the privilege to set them.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  // Makes the started program's folder a read-only medium; false when this machine cannot.
  bool MakeMediaReadOnly() {
    ::chmod(media.c_str(), 0555);
    if (geteuid() == 0) immutable = SetImmutable(media, true);  // root ignores the mode bits
    // Trying to create a file is the real test, since mode bits or the flag may have had no
    // effect. If the file could be made, it is removed and the caller skips its test.
    int fd = ::open((media / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return true;
    ::close(fd);
    fs::remove(media / "probe");
    return false;
  }

  bool LockIsFree() {
    std::unique_ptr<NamedMutex> other;
    return NamedMutex::Create("Global\\NORVEXS-KELVARA_RUNNING", &other) == ERROR_SUCCESS;
  }

  TestSigningKey key;
  fs::path media, appPath, marker;
  std::string program;
  std::unique_ptr<NamedMutex> lock;
  UpdateLaunch launch;
  pid_t pid = -1;
  bool immutable = false;
};

TEST_F(WebUpdateTest, VerifiedUpdateReplacesTheStartedFileAndRunsIt) {
  Serve(program, key.Sign(program));
  EXPECT_FALSE(LockIsFree());
  ASSERT_TRUE(LaunchUpdate(Url(), launch));
  EXPECT_EQ(WaitForStarted(), fs::canonical(media).string() + "\n");  // its own folder, no arguments
  EXPECT_EQ(ReadFile(appPath), program);
  // The installed file has mode 0755, so it can be executed, which a freshly downloaded file
  // normally cannot.
  EXPECT_TRUE(fs::status(appPath).permissions() == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec));
  // One entry means that the program is alone in its folder, with neither a partial download nor a
  // signature next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(media), fs::directory_iterator()), 1) << "no file left beside it";
  EXPECT_FALSE(lock->IsOpen());
  EXPECT_TRUE(LockIsFree());
  // The working folder is the fallback for a medium that cannot be written, so nothing may appear
  // there.
  EXPECT_FALSE(fs::exists(launch.workingFolder / "KelvaraUP.exe"));
}

TEST_F(WebUpdateTest, ReadOnlyMediumUsesTheUpdaterWithOurArguments) {
  if (!MakeMediaReadOnly()) GTEST_SKIP() << "no way to make a read-only folder here";
  Serve(program, key.Sign(program));
  ASSERT_TRUE(LaunchUpdate(Url(), launch));
  fs::path updater = launch.workingFolder / "KelvaraUP.exe";
  // The fallback starts in the working folder and hands over the launch's command line, whereas a
  // replaced program gets no arguments.
  EXPECT_EQ(WaitForStarted(), fs::canonical(launch.workingFolder).string() + "\narg:/NORVEXE\n");
  EXPECT_EQ(ReadFile(updater), program);
  EXPECT_EQ(ReadFile(appPath), "old program");
  // One request for the attempt beside the old program and one for the updater. A target that
  // cannot be created moves on to the next place; compare the failed download below, which is
  // asked for once.
  EXPECT_EQ(server.CountFor("/new/Kelvara.exe"), 2u);  // the first attempt stopped before any file existed
  EXPECT_TRUE(LockIsFree());
}

TEST_F(WebUpdateTest, UpdaterGetsEveryArgumentOfTheCommandLine) {
  if (!MakeMediaReadOnly()) GTEST_SKIP() << "no way to make a read-only folder here";
  // Once the C++ escapes are gone, the last argument is a\\"b c". Two backslashes before a quote
  // give one backslash and open a quoted part, so the program must receive a\b c as one argument.
  launch.commandLine = "/NORVEXE \"two words\" a\\\\\"b c\"";
  Serve(program, key.Sign(program));
  ASSERT_TRUE(LaunchUpdate(Url(), launch));
  EXPECT_EQ(WaitForStarted(),
            fs::canonical(launch.workingFolder).string() + "\narg:/NORVEXE\narg:two words\narg:a\\b c\n");
}

TEST_F(WebUpdateTest, BadOrMissingSignaturesAreRefused) {
  TestSigningKey stranger;
  std::string forged = key.Sign(program);
  // One changed bit is enough; the signature keeps its right length, so the refusal comes from the
  // check itself.
  forged[0] ^= 0x40;
  struct Case {
    const char* what;
    std::string file, signature;
  } cases[] = {
      {"altered signature", program, forged},
      {"another key", program, stranger.Sign(program)},
      {"altered file", program + "\nrm -rf /\n", key.Sign(program)},
      {"signature too short", program, key.Sign(program).substr(0, 63)},
      {"signature too long", program, key.Sign(program) + "x"},
      {"no signature", program, ""},
  };
  for (const auto& c : cases) {
    // Replies stay set from case to case. Without this reset the "no signature" case would be
    // answered with the signature of the case before it.
    server.SetReply("/new/Kelvara.exe.sig", 404, "");
    Serve(c.file, c.signature);
    EXPECT_FALSE(LaunchUpdate(Url(), launch)) << c.what;
    // The refusal comes before anything is started, replaced or given up: no pid, the old
    // program's bytes, and the instance mutex still open.
    EXPECT_EQ(pid, -1) << c.what;
    EXPECT_EQ(ReadFile(appPath), "old program") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(media), fs::directory_iterator()), 1)
        << c.what << ": the download is deleted";
    EXPECT_TRUE(lock->IsOpen()) << c.what;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(WebUpdateTest, FailedDownloadLeavesTheProgramUntouched) {
  // Announces 5000 bytes but sends 5 and closes, so the transfer ends early.
  server.SetRaw("/new/Kelvara.exe", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\nshort");
  server.SetReply("/new/Kelvara.exe.sig", 200, key.Sign(program));
  EXPECT_FALSE(LaunchUpdate(Url(), launch));
  EXPECT_EQ(ReadFile(appPath), "old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(media), fs::directory_iterator()), 1);
  EXPECT_EQ(server.CountFor("/new/Kelvara.exe"), 1u);  // -1 ends the attempts
  // The signature is fetched after the file, so a failed download never gets that far.
  EXPECT_EQ(server.CountFor("/new/Kelvara.exe.sig"), 0u);
  EXPECT_TRUE(lock->IsOpen());
}

TEST_F(WebUpdateTest, WithoutAppPathNothingIsAsked) {
  std::shared_ptr<RegistryHive> hive;
  ASSERT_EQ(RegistryHive::OpenMachine(&hive), ERROR_SUCCESS);
  ASSERT_EQ(hive->DeleteValue(RegRoot::LocalMachine, kKelvaraKey, "AppPath"), ERROR_SUCCESS);
  // A valid, signed update stands ready, so the missing AppPath is the sole reason for the
  // refusal.
  Serve(program, key.Sign(program));
  EXPECT_FALSE(LaunchUpdate(Url(), launch));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(WebUpdateTest, CliAppliesOnlyASignedUpdate) {
  server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, "SUCCV|2020050303|" + Url());
  TestSigningKey stranger;
  Serve(program, stranger.Sign(program));
  // kelvaractl runs as a process of its own and finds AppPath and the publisher's key in the
  // settings written by SetUp, not through launch.
  auto r = RunKelvaractl({"web", "update", "--apply"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("signature refused"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(appPath), "old program");

  // Replaces the stranger's signature with the right one; the offered address and the program stay
  // the same.
  Serve(program, key.Sign(program));
  r = RunKelvaractl({"web", "update", "--apply"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "update available: " + Url() + "\nthe new version was verified, put in place and started\n");
  EXPECT_EQ(ReadFile(appPath), program);
  // The new program runs on its own (kelvaractl did not wait for it).
  for (int i = 0; i < 500 && ReadFile(marker).empty(); ++i) ::usleep(10000);
  // The loop above polls for up to 5 s (500 times 10 ms), because this test has no pid to wait
  // for.
  EXPECT_EQ(ReadFile(marker), fs::canonical(media).string() + "\n");
}

TEST_F(WebUpdateTest, StartupSequenceStartsTheUpdateAndEnds) {
  server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, "SUCCV|2020050303|" + Url());
  server.SetReply("/appprocess/check_time.php", 200, "SUCCT|2024/03/01/12/00/00");
  Serve(program, key.Sign(program));
  FrameRecorder sink;
  EXPECT_TRUE(RunStartupSequence(sink, launch));
  // The flag event appears only when an update was started; a refused one gives "busy 206" and
  // goes straight to the post.
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"wait", "busy 206", "flag 2 1", "post 34275"}));
  EXPECT_EQ(WaitForStarted(), fs::canonical(media).string() + "\n");
  EXPECT_EQ(server.CountFor("/appprocess/check_time.php"), 0u);  // the program is ending
  // The sequence installs a time source for the whole process. Clearing it keeps later tests from
  // asking a server that ended with this one.
  SetTrustedTimeSource({});
}

TEST_F(WebUpdateTest, StartupSequenceWithoutUpdateFillsTheTimeCache) {
  // This is the build that is already running, so the URL that comes with it is not followed.
  server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, "SUCCV|2020050302|" + Url());
  server.SetReply("/appprocess/check_time.php", 200, "SUCCT|2024/03/01/12/00/00");
  FrameRecorder sink;
  EXPECT_FALSE(RunStartupSequence(sink, launch));
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"wait", "post 34275"}));
  EXPECT_EQ(server.CountFor("/appprocess/check_time.php"), 1u);
  TimeOrigin origin;
  SystemTime t = web::GetTrustedTime(&origin);
  // The sequence has already asked the server once, and this reading is served from that answer.
  EXPECT_EQ(origin, TimeOrigin::Cache);
  EXPECT_EQ(t.year, 2024);
  // The header clock of the process now follows the server.
  EXPECT_EQ(kelvara::GetTrustedTime().year, 2024);
  SetTrustedTimeSource({});
  EXPECT_TRUE(lock->IsOpen());
}

TEST_F(WebUpdateTest, StartupSequenceStopsWhenTheProbeFails) {
  PointAt("127.0.0.1", "127.0.0.2", server.Port());  // requests would reach our server; the probe cannot
  server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, "SUCCV|2020050303|" + Url());
  FrameRecorder sink;
  EXPECT_FALSE(RunStartupSequence(sink, launch));
  // No "busy 206" here: the version was never asked, so no update could be offered.
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"wait", "post 34275"}));
  EXPECT_TRUE(server.Requests().empty()) << "nothing else is asked";
  EXPECT_FALSE(IsWebServiceReachable());
  SetTrustedTimeSource({});
}

TEST_F(WebUpdateTest, OfferedButRefusedUpdateLetsTheProgramRun) {
  server.SetReply("/appprocessdisk/disk_check_version_remote.php", 200, "SUCCV|2020050303|" + Url());
  server.SetReply("/appprocess/check_time.php", 200, "SUCCT|2024/03/01/12/00/00");
  TestSigningKey stranger;
  Serve(program, stranger.Sign(program));
  FrameRecorder sink;
  EXPECT_FALSE(RunStartupSequence(sink, launch));
  // "busy 206" comes before the signature is judged. After the refusal the sequence carries on as
  // if no update had been offered, and so it also asks for the time.
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"wait", "busy 206", "post 34275"}));
  EXPECT_EQ(ReadFile(appPath), "old program");
  EXPECT_EQ(server.CountFor("/appprocess/check_time.php"), 1u);
  SetTrustedTimeSource({});
}

}  // namespace
}  // namespace kelvara::testing
