// One network manager on one sandbox host, steered line by line on standard input, so that tests
// can run several machines of a census side by side. Each command gets one answer line: "ok ..."
// or "error NUMBER DESCRIPTION". The manager's own timer and sockets run between commands.
//
//   init | term | unload | quit
//   refresh NAME FIGURE COUNT          COUNT instances of NAME run here now: RefreshAppInfo
//   census                             ok NAME=NET[IP:COUNT,...] ... (sorted)
//   counters                           ok C0 C1 ... C6
//   localip | countdown                ok VALUE
//   await-census [TEXT]                until the census reads TEXT (ok, or error 0 timeout: CENSUS)
//   await-counter I VALUE              until counter I (as the window places it) reads VALUE or more
//
// Settings come from the registry file of VENDRAKE_REGISTRY (LOG_LEVEL, LogFilesDir,
// LOCAL_IP_ADDRESS), the length of the second from VENDRAKE_SECOND_MS. It refuses to run outside
// a sandbox host, since the manager broadcasts.
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "census/running_apps.h"
#include "join_now.h"
#include "local_count_table.h"
#include "netmgr/network_manager.h"
#include "sandbox_host.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"
#include "support/trace.h"

namespace vendrake::lan {
namespace {

// How long an await-command waits before it reports the state it found.
constexpr int kAwaitMs = 30000;

// NAME=NET[IP:COUNT,...] per application, applications sorted by name and machines by address, so
// that the censuses of machines that heard the same datagrams in different orders compare equal.
std::string CensusText(const RunningApps& census) {
  std::vector<std::string> apps;
  for (const RunningApp& app : census) {
    std::vector<std::string> machines;
    for (const Machine& machine : app.Machines()) {
      machines.push_back(machine.ipAddress + ":" + std::to_string(machine.appCount));
    }
    std::sort(machines.begin(), machines.end());
    std::string text = app.name + "=" + std::to_string(app.NetCount()) + "[";
    for (size_t i = 0; i < machines.size(); ++i) text += (i > 0 ? "," : "") + machines[i];
    apps.push_back(text + "]");
  }
  std::sort(apps.begin(), apps.end());
  std::string text;
  for (size_t i = 0; i < apps.size(); ++i) text += (i > 0 ? " " : "") + apps[i];
  return text;
}

class Driver {
 public:
  Driver()
      : manager_([this]() -> RunningApps& { return census_; },
                 [this]() -> const LocalCounts* { return &local_; }),
        input_(STDIN_FILENO, QSocketNotifier::Read) {
    QObject::connect(&input_, &QSocketNotifier::activated, [this] { ReadInput(); });
  }

 private:
  void ReadInput() {
    char buffer[4096];
    ssize_t size = read(STDIN_FILENO, buffer, sizeof buffer);
    if (size <= 0) {  // the test has gone: leave as a killed machine would, without a word
      input_.setEnabled(false);
      QCoreApplication::exit(0);
      return;
    }
    pending_.append(buffer, static_cast<size_t>(size));
    // An await serves the event loop: no second command starts inside it.
    input_.setEnabled(false);
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      std::string answer;
      try {
        answer = Run(line);
      } catch (const ServiceError& e) {
        answer = "error " + std::to_string(e.number) + " " + e.description;
      } catch (const std::exception& e) {
        answer = std::string("error 0 ") + e.what();
      }
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
      if (quitting_) return;
    }
    input_.setEnabled(true);
  }

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "init") {
      JoinNow(manager_);
    } else if (command == "term") {
      manager_.Terminate();
    } else if (command == "unload") {
      manager_.Unload();
    } else if (command == "quit") {
      quitting_ = true;
      QCoreApplication::exit(0);
    } else if (command == "refresh") {
      std::string name;
      int32_t figure = 0, count = 0;
      in >> name >> figure >> count;
      // As a connection does: the life list holds the new count when the manager hears of it.
      local_.Set(name, count);
      manager_.RefreshAppInfo(name, figure, count);
    } else if (command == "census") {
      return "ok " + CensusText(census_);
    } else if (command == "counters") {
      std::string text = "ok";
      for (int i = 0; i < 7; ++i) text += " " + std::to_string(CounterAt(i));
      return text;
    } else if (command == "localip") {
      return "ok " + manager_.LocalIP();
    } else if (command == "countdown") {
      return "ok " + std::to_string(manager_.RequestCountdown());
    } else if (command == "await-census") {
      std::string want;
      std::getline(in >> std::ws, want);
      return Await([&] { return CensusText(census_) == want; }, [&] { return CensusText(census_); });
    } else if (command == "await-counter") {
      int index = 0;
      double atLeast = 0;
      in >> index >> atLeast;
      return Await([&] { return CounterAt(index) >= atLeast; },
                   [&] { return std::to_string(CounterAt(index)); });
    } else {
      return "error 0 unknown command: " + line;
    }
    return "ok";
  }

  // Serves the event loop until done() or the deadline.
  // The counters in the status window's places: the fourth is the countdown shown.
  int64_t CounterAt(int index) const {
    const NetworkCounters& c = manager_.Counters();
    const int64_t values[] = {c.requestsSent,     c.requestsAnswered, c.changesSent,    c.countdownShown,
                              c.requestsReceived, c.answersReceived,  c.changesReceived};
    return index >= 0 && index < 7 ? values[index] : 0;
  }

  std::string Await(const std::function<bool()>& done, const std::function<std::string()>& found) {
    QDeadlineTimer deadline(kAwaitMs);
    QTimer wake;
    wake.start(20);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done() ? "ok" : "error 0 timeout: " + found();
  }

  RunningApps census_;
  LocalCountTable local_;
  NetworkManager manager_;
  QSocketNotifier input_;
  std::string pending_;
  bool quitting_ = false;
};

}  // namespace
}  // namespace vendrake::lan

int main(int argc, char** argv) {
  using namespace vendrake;
  QCoreApplication app(argc, argv);
  if (!lan::InSandboxHost()) {
    std::fprintf(stderr, "netmgr_driver: refusing to run outside a sandbox LAN host\n");
    return 2;
  }
  int32_t logLevel = 0;
  try {
    logLevel = ToInt32(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLogLevelValue, RegVariant{int32_t{0}}));
  } catch (...) {
    // No level: errors and frame lines only.
  }
  TraceOpen(VersionString(), logLevel, kLogFileName, kAppTitle);
  lan::Driver driver;
  std::printf("ready\n");
  std::fflush(stdout);
  int code = app.exec();
  TraceClose();
  return code;
}
