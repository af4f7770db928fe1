#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "ctl/child.h"
#include "ctl/commands.h"
#include "ctl/error_text.h"
#include "ctl/terminal_text.h"
#include "vendrake/connection.h"
#include "vendrake/error.h"
#include "vendrake/restart.h"

namespace vendrake::ctl {

namespace {

// The search path of a shell without PATH.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

void Warn(const std::string& what, const Error& e) {
  std::cerr << "vendrakectl: " << what << ": " << DescribeError(e) << '\n';
}

// One line on standard error for each instance the library filed again after a restart of the
// service, so that whoever reads the command's output sees that the service went and came back.
void TellRefiled(const Refiled& r) {
  std::string line = "vendrakectl: the service restarted; ";
  switch (r.Result) {
    case Refiled::Outcome::kKept:
      line += r.Application + " filed again as the instance it was";
      break;
    case Refiled::Outcome::kStartedAnew:
      line += r.Application + " filed again as a new start";
      break;
    case Refiled::Outcome::kLoggedOn:
      line += r.Application + " logged on again";
      break;
    case Refiled::Outcome::kRefused:
      line += r.Application + " not counted: " + ServiceWords(r.Error);
      break;
    case Refiled::Outcome::kFailed:
      line += "cannot file " + r.Application + " again: " + OneLineText(r.Error);
      break;
  }
  // One write, so that the line is not torn by the command's own output.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// While the start waits for a seat at the cap: one line on standard error, redrawn in place on a
// terminal, else written again whenever the place changes, so that a log shows the wait.
class WaitShown {
 public:
  explicit WaitShown(std::string application)
      : application_(std::move(application)), terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~WaitShown() { Done(); }

  void Show(const Connection::WaitProgress& progress) {
    if (!terminal_ && progress.Place == lastPlace_) return;
    lastPlace_ = progress.Place;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(progress.Waited).count();
    char waited[32];
    std::snprintf(waited, sizeof waited, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    std::string line = "vendrakectl: waiting for a seat of " + TerminalSafe(application_) + ": place " +
                       std::to_string(progress.Place) + " in this machine's line, waited " + waited;
    // One write each, so that the line is not torn by other output.
    line = terminal_ ? "\r" + line + "\x1b[K" : line + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    shown_ = true;
  }
  // The wait is over: the terminal's line is ended.
  void Done() {
    if (terminal_ && shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  std::string application_;
  bool terminal_;
  bool shown_ = false;
  uint32_t lastPlace_ = 0;
};

}  // namespace

int RunInstance(const Options& options) {
  // A command that is not there is found out before the instance is filed: the census never
  // counts an instance that could not start.
  const char* path = std::getenv("PATH");
  int error = 0;
  std::string program = FindProgram(options.argv[0], path ? path : kDefaultPath, error);
  if (program.empty()) {
    // Worded as a shell words it: a bare name is looked for, a path is taken as it is.
    bool searched = options.argv[0].find('/') == std::string::npos;
    std::cerr << "vendrakectl: " << TerminalSafe(options.argv[0]) << ": "
              << (error == ENOENT && searched ? "command not found" : std::strerror(error)) << '\n';
    return kExitCannotExecute;
  }

  OnServiceRestart(TellRefiled);
  // A failure up to here releases the object on the way out, so nothing stays filed.
  Connection connection(OpenBus(options));
  connection.Initialize(options.app);
  try {
    // Under LIMIT_ACTION queue the start waits at the cap, as long as --wait or the service says.
    WaitShown shown(options.app);
    std::optional<std::chrono::seconds> wait;
    if (options.waitSeconds) wait = std::chrono::seconds(*options.waitSeconds);
    connection.StartNetworkValidation(wait, [&shown](const Connection::WaitProgress& p) { shown.Show(p); });
  } catch (const StartRefused& refused) {
    // A refusal is no failure: the application is at its cap, and a later try may be let in.
    // Launchers and scripts tell it from a failure by the exit status.
    std::cerr << "vendrakectl: start refused: " << ServiceWords(refused.Description) << '\n';
    return kExitStartRefused;
  }

  int status;
  {
    Child child(program, options.argv);
    if (!child.Started()) {
      std::cerr << "vendrakectl: " << TerminalSafe(options.argv[0]) << ": "
                << std::strerror(child.ExecError()) << '\n';
      status = kExitCannotExecute;
    } else {
      // The service shows the program in who and in its history, not vendrakectl.
      try {
        connection.RunsProcess(static_cast<uint32_t>(child.Pid()));
      } catch (const Error&) {
        // A service from before this call, or the command has already ended.
      }
      status = child.Wait();
    }
  }

  // The command's status is what counts; a failure to end the instance is reported beside it, and
  // the service ends it anyway when this process leaves the bus.
  try {
    connection.Terminate();
  } catch (const Error& e) {
    Warn("cannot end the instance", e);
  }
  try {
    connection.Release();
  } catch (const Error& e) {
    Warn("cannot release the connection", e);
  }
  return status;
}

}  // namespace vendrake::ctl
