#include "site_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sandbox_host.h"

extern char** environ;

namespace vendrake::host_test {
namespace {

// Waits for pid at most timeout; true when it has ended.
bool Reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs a command of the LAN script to its end; true when it succeeded.
bool RunLanScript(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(QStringLiteral(VENDRAKE_SANDBOX_LAN_SCRIPT), args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TwoSites::TwoSites() {
  brokerOnA_ = a_.Address(kBrokerHost);
  brokerOnB_ = a_.Attach(kBrokerHost, b_, kBrokerNumberOnB);
  secondBroker_ = b_.Address(kBrokerHost);
  if (brokerOnA_.empty() || brokerOnB_.empty() || secondBroker_.empty())
    throw std::runtime_error("the broker hosts of the two sites have no addresses");
}

void TwoSites::CutBrokerHostFromB(bool cut) {
  // The interface that attach made: the broker host's first beyond eth0.
  if (!RunLanScript(a_.ExecIn(kBrokerHost, {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                            QStringLiteral("eth1"), cut ? QStringLiteral("down") : QStringLiteral("up")})))
    throw std::runtime_error("cannot change the broker host's interface on LAN B");
}

std::vector<std::string> TwoSites::SiteLines(char site, const std::string& brokerAddress, int keepaliveSeconds) {
  char keepalive[32];
  std::snprintf(keepalive, sizeof keepalive, "dword:%08x", keepaliveSeconds);
  return {
      "\"LOG_LEVEL\"=dword:00000004",
      "\"SITE_NAME\"=" + Quoted(std::string(1, site)),
      "\"MQTT_BROKER\"=" + Quoted(brokerAddress + ":" + std::to_string(kMqttPort)),
      "\"MQTT_KEEPALIVE\"=" + std::string(keepalive),
  };
}

SandboxBroker::SandboxBroker(const SandboxLan& lan, int host, std::string config, std::string address, int port)
    : lan_(lan), host_(host), config_(std::move(config)), address_(std::move(address)), port_(port) {}

SandboxBroker::~SandboxBroker() {
  Resume();
  Stop();
}

std::string SandboxBroker::OpenListener(const std::string& address, int port) {
  return "listener " + std::to_string(port) + " " + address + "\nallow_anonymous true\n";
}

bool SandboxBroker::Start() {
  if (pid_ > 0) return true;
  // Root runs the broker as root: its own user could not read the test's files.
  // The queue as the documented brokers set it: mosquitto's default of 1000 messages per client
  // drops the rest of a burst (the flood of made-up machines) that a daemon has not yet taken.
  const std::string config = config_ + "\npersistence false\nuser root\nmax_queued_messages 20000\nlog_dest file " +
                             dir_.File("broker.log") + "\nlog_type all\n";
  WriteFile(dir_.File("mosquitto.conf"), config);
  // The LAN script and `ip netns exec` replace themselves by what they run, so the broker keeps
  // this process's pid as its parent: setpriv ends it with this process if the test dies.
  std::vector<std::string> argv{VENDRAKE_SANDBOX_LAN_SCRIPT, "exec", lan_.Name(), std::to_string(host_),
                                "setpriv", "--pdeathsig", "KILL", "/usr/sbin/mosquitto", "-c",
                                dir_.File("mosquitto.conf")};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string output = dir_.File("broker.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Accepts()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

bool SandboxBroker::Accepts() const {
  // Tried from inside the broker host: the address is a sandbox one.
  lan::EnterHost inside(lan_.Name(), host_);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  bool ok = inet_pton(AF_INET, address_.c_str(), &to.sin_addr) == 1 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

void SandboxBroker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Reap(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    Reap(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

void SandboxBroker::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

void SandboxBroker::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void SandboxBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string SandboxBroker::Log() const {
  std::ifstream in(dir_.File("broker.log"));
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream out(dir_.File("broker.out"));
  text << out.rdbuf();
  return text.str();
}

}  // namespace vendrake::host_test
