// A dbus-daemon of the test's own, listening on a socket in a fresh directory, so that tests never
// touch the session or system bus of the machine.
#pragma once

#include <map>
#include <string>

namespace vendrake::test {

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; throws std::runtime_error. The default bus lets
  // everyone own and call everything; policyFile instead gives it the system bus's default rules
  // (no one owns a name or calls a method) followed by the rules of that file, and lets every user
  // connect. limits are the bus's own <limit> values by name (max_match_rules_per_connection, ...);
  // the others keep dbus-daemon's built-in values.
  using Limits = std::map<std::string, long>;
  explicit PrivateBus(const std::string& policyFile = {}, const Limits& limits = {});
  ~PrivateBus();  // ends it and removes its directory

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& Directory() const { return dir_; }
  // Ends the bus at once, as a crash would: every connection to it is lost.
  void Kill();

 private:
  void Stop();

  std::string dir_;
  std::string address_;
  int pid_ = -1;
};

}  // namespace vendrake::test
