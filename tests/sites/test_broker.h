// A real mosquitto broker for the tests, started on 127.0.0.1 on a free port with a configuration
// written for the test, and stopped (killed if need be) by the destructor. Also: a scratch directory
// and a throwaway certificate authority made with openssl.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vendrake::sites_test {

// A fresh directory under /tmp, removed with everything in it by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text, int mode = 0600);
std::string ReadWholeFile(const std::string& path);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Runs a command (argv) and waits for it, at most timeout; true when it exited 0.
bool RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(60));

class TestBroker {
 public:
  // extraConfig is appended to the listener's configuration ("password_file ...", "cafile ...").
  explicit TestBroker(std::string extraConfig = "", int port = 0);
  // A broker with a whole configuration of its own (listeners included); only what the test needs
  // (run as root, a log file) is added.
  static std::unique_ptr<TestBroker> WithConfig(std::string config, int port);
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Starts the broker and waits (at most 10 s) until it accepts connections.
  bool Start();
  // SIGTERM and wait (the broker's orderly end); SIGKILL after 5 s.
  void Stop();
  // SIGKILL: the broker crashes, sending nothing more (no last wills).
  void Kill();
  void Pause();   // SIGSTOP: the broker hangs
  void Resume();  // SIGCONT
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  const ScratchDir& Dir() const { return dir_; }
  // The broker's own log, for a failing test's message.
  std::string Log() const;

 private:
  ScratchDir dir_;
  std::string extra_;
  int port_;
  bool whole_ = false;
  pid_t pid_ = -1;
};

// A throwaway certificate authority and a server certificate for 127.0.0.1 signed by it, made with
// openssl in dir: ca.crt, server.crt, server.key. A second call with another prefix makes an
// unrelated authority (prefix + "ca.crt").
bool MakeCertificates(const ScratchDir& dir, const std::string& prefix = "");

// Waits until done() or the timeout, serving the Qt event loop meanwhile.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Serves the Qt event loop for a while.
void PumpFor(std::chrono::milliseconds duration);

}  // namespace vendrake::sites_test
