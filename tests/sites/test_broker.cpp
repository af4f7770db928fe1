#include "test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vendrake::sites_test {
namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for pid at most timeout; true when it ended (status set).
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

}  // namespace

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/vendrake-sites-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  pid_t pid = Spawn(argv, "/dev/null");
  if (pid <= 0) return false;
  int status = 0;
  if (!WaitFor(pid, timeout, &status)) {
    kill(pid, SIGKILL);
    WaitFor(pid, std::chrono::seconds(5), &status);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestBroker::TestBroker(std::string extraConfig, int port)
    : extra_(std::move(extraConfig)), port_(port == 0 ? FreePort() : port) {}

TestBroker::~TestBroker() {
  Resume();
  Stop();
}

std::unique_ptr<TestBroker> TestBroker::WithConfig(std::string config, int port) {
  auto broker = std::make_unique<TestBroker>(std::move(config), port);
  broker->whole_ = true;
  return broker;
}

bool TestBroker::Start() {
  if (pid_ > 0) return true;
  std::string config;
  if (whole_) {
    config = extra_ + "\n";
  } else {
    config = "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_ + "\n";
    if (extra_.find("allow_anonymous") == std::string::npos) config += "allow_anonymous true\n";
    // Nothing is kept between runs of the broker.
    config += "persistence false\n";
  }
  // Root runs the broker as root (it would switch to its own user, which cannot read the test's
  // files).
  config += "user root\nlog_dest file " + dir_.File("broker.log") + "\nlog_type all\n";
  WriteFile(dir_.File("mosquitto.conf"), config);
  // Debian installs the broker in /usr/sbin, which not every user's PATH holds.
  std::string program = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
  pid_ = Spawn({program, "-c", dir_.File("mosquitto.conf")}, dir_.File("broker.out"));
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void TestBroker::Stop() {
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!WaitFor(pid_, std::chrono::seconds(5), &status)) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, std::chrono::seconds(5), &status);
  }
  pid_ = -1;
}

void TestBroker::Kill() {
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGKILL);
  WaitFor(pid_, std::chrono::seconds(5), &status);
  pid_ = -1;
}

void TestBroker::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TestBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string TestBroker::Log() const { return ReadWholeFile(dir_.File("broker.log")); }

bool MakeCertificates(const ScratchDir& dir, const std::string& prefix) {
  std::string ca = dir.File(prefix + "ca");
  std::string server = dir.File(prefix + "server");
  std::string ext = dir.File(prefix + "server.ext");
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  return RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=Vendrake test CA " + prefix, "-keyout", ca + ".key", "-out", ca + ".crt"}) &&
         RunCommand({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                     server + ".key", "-out", server + ".csr"}) &&
         RunCommand({"openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                     "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", server + ".crt"});
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short nested loop: it sleeps in the event dispatcher until something arrives or 20 ms pass.
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void PumpFor(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

}  // namespace vendrake::sites_test
