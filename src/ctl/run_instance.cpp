#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ctl/child.h"
#include "ctl/commands.h"
#include "ctl/error_text.h"
#include "vendrake/connection.h"
#include "vendrake/error.h"

namespace vendrake::ctl {

namespace {

// The search path of a shell without PATH.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

void Warn(const std::string& what, const Error& e) {
  std::cerr << "vendrakectl: " << what << ": " << DescribeError(e) << '\n';
}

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
    std::cerr << "vendrakectl: " << options.argv[0] << ": "
              << (error == ENOENT && searched ? "command not found" : std::strerror(error)) << '\n';
    return kExitCannotExecute;
  }

  // A failure up to here releases the object on the way out, so nothing stays filed.
  Connection connection(OpenBus(options));
  connection.Initialize(options.app);
  try {
    connection.StartNetworkValidation();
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
      std::cerr << "vendrakectl: " << options.argv[0] << ": " << std::strerror(child.ExecError()) << '\n';
      status = kExitCannotExecute;
    } else {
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
