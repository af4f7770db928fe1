// A dbus-daemon of the test's own, listening on a socket in a fresh directory, so that tests never
// touch the session or system bus of the machine.
#pragma once

#include <string>

namespace vendrake::test {

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; throws std::runtime_error. The default bus lets
  // everyone own and call everything; policyFile instead gives it the system bus's default rules
  // (no one owns a name or calls a method) followed by the rules of that file, and lets every user
  // connect.
  explicit PrivateBus(const std::string& policyFile = {});
  ~PrivateBus();  // ends it and removes its directory

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& Directory() const { return dir_; }

 private:
  void Stop();

  std::string dir_;
  std::string address_;
  int pid_ = -1;
};

}  // namespace vendrake::test
