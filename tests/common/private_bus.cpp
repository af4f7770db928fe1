/*
 * Runs a private dbus-daemon for a test. The constructor writes a session-type config into a fresh
 * /tmp directory, forks and execs the daemon with it, and waits until the daemon prints its
 * address. Stop ends and reaps the daemon with SIGTERM and deletes the directory, while Kill ends
 * it with SIGKILL and leaves the directory. A pid_ of zero or less means there is no daemon to
 * signal.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vendrake::test {

PrivateBus::PrivateBus(const std::string& policyFile, const Limits& limits) {
  // mkdtemp replaces the XXXXXX in place, so pattern then names the directory it made.
  char pattern[] = "/tmp/vendrake-bus-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a directory for the test bus");
  dir_ = pattern;
  std::ofstream config(dir_ + "/bus.conf");
  config << "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" << dir_ << "/bus</listen>\n";
  // Without a policy file, the bus allows every send, eavesdropping and owning any name.
  if (policyFile.empty()) {
    config << "  <policy context=\"default\">\n"
           << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           << "    <allow eavesdrop=\"true\"/>\n"
           << "    <allow own=\"*\"/>\n"
           << "  </policy>\n";
  } else {
    // As on the system bus: method calls and names are denied unless a policy allows them.
    config
        << "  <policy context=\"default\">\n"
        << "    <allow user=\"*\"/>\n"
        << "    <deny own=\"*\"/>\n"
        << "    <deny send_type=\"method_call\"/>\n"
        << "    <allow send_type=\"signal\"/>\n"
        << "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        << "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        << "    <allow receive_type=\"method_call\"/>\n"
        << "    <allow receive_type=\"method_return\"/>\n"
        << "    <allow receive_type=\"error\"/>\n"
        << "    <allow receive_type=\"signal\"/>\n"
        << "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
        << "  </policy>\n"
        << "  <include>" << policyFile << "</include>\n";
    // Other users reach the socket through the directory.
    chmod(dir_.c_str(), 0755);
  }
  // Each limit is written as a limit element from its name and value pair.
  for (const auto& [name, value] : limits)
    config << "  <limit name=\"" << name << "\">" << value << "</limit>\n";
  config << "</busconfig>\n";
  config.close();

  // The daemon prints its address once it listens; reading that line is the wait.
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("cannot make a pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(out[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no bus behind
    // Its own complaints go to a log beside its socket, not into the test's output.
    std::string log = dir_ + "/dbus-daemon.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // stdout and stderr go to the log; if the log cannot be opened, the child keeps the test's
      // streams.
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::string config = "--config-file=" + dir_ + "/bus.conf";
    // The daemon writes its address to the pipe's write end by descriptor number, which exec keeps
    // open because the pipe was made without close-on-exec.
    std::string print = "--print-address=" + std::to_string(out[1]);
    execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", print.c_str(),
           static_cast<char*>(nullptr));
    // If exec fails, the child exits with 127 and the parent reads end of file, giving an empty
    // line.
    _exit(127);
  }
  // The parent drops its own write end so that the read sees end of file if the child exits
  // without printing.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // A failed fork (pid_ -1) or no printed line goes through Stop, which removes the directory and
  // reaps any child before the throw.
  if (pid_ < 0 || line.empty()) {
    Stop();
    throw std::runtime_error("cannot start dbus-daemon (is the package dbus-daemon installed?)");
  }
  // The address is rebuilt from the known socket path instead of taken from the printed line.
  address_ = "unix:path=" + dir_ + "/bus";
}

PrivateBus::~PrivateBus() { Stop(); }

void PrivateBus::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaping leaves no zombie, and pid_ -1 makes later Kill or Stop calls skip the signal.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void PrivateBus::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vendrake::test
