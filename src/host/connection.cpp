/*
 * Ties one client instance to the service: construction counts it in, the start calls pass it to
 * Service::StartInstance, and Terminate or Release end it. Refile asks the service whether the
 * earlier start time still counts and clears that mark again if the start fails without a handle.
 * The counted_ flag lets GiveBackInstance lower the service's instance count only once, whichever
 * end path reaches it.
 */
#include "host/connection.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "support/config.h"
#include "support/error_track.h"
#include "support/trace.h"

namespace vendrake::host {
namespace {

// The parent of a process as /proc tells it; 0 when it cannot be read.
uint32_t ParentOf(uint32_t pid) {
  // An unreadable stat file leaves the text empty, so rfind finds no ')' and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, the last ")" ends it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  uint32_t parent = 0;
  // After the name come the state letter and then the parent id; "1234 (a) b) S 99 ..." cuts at
  // the last ')' and gives 99.
  rest >> state >> parent;
  return parent;
}

void Trace(std::string_view text, std::string_view source = {}) {
  TraceWrite(level::kLifeCycle, text, source);
}

}  // namespace

Connection::Connection(Service& service, ClientIdentity client) : service_(service) {
  instance_.client = std::move(client);
  service_.AddInstance();
}

void Connection::Initialize(std::string_view appName) {
  instance_.application = std::string(appName);
  Trace(FormatText("LogOn({0})...", instance_.application));
  Trace("...LoggedOn!");
}

void Connection::StartNetworkValidation(StartDone done) { StartWaiting(std::nullopt, std::move(done)); }

void Connection::StartWaiting(std::optional<int32_t> waitSeconds, StartDone done) {
  // A started instance already has a handle, so done hears success at once and nothing is started
  // again.
  if (instance_.handle != 0) return done(nullptr);
  instance_.refiled = false;
  instance_.startedAtMs = 0;
  instance_.waitSeconds = waitSeconds;
  service_.StartInstance(instance_, std::move(done));
}

void Connection::AbandonStart() { service_.WithdrawStart(instance_); }

void Connection::Refile(int64_t startedAtMs, RefileDone done) {
  if (instance_.handle != 0) return done(nullptr, instance_.refiled);
  instance_.refiled = service_.AcceptsRefile(startedAtMs);
  instance_.waitSeconds.reset();
  // Keeping startedAtMs only when the service accepts it makes a late refile an ordinary start.
  instance_.startedAtMs = instance_.refiled ? startedAtMs : 0;
  service_.StartInstance(instance_, [this, done = std::move(done)](std::exception_ptr failed) {
    if (failed && instance_.handle == 0) {
      instance_.refiled = false;
      instance_.startedAtMs = 0;
    }
    done(failed, instance_.refiled);
  });
}

void Connection::RunsProcess(uint32_t pid, uint32_t callerPid) {
  // Only a child of the client: no client may make the history show another user's process.
  if (pid == 0 || ParentOf(pid) != callerPid) {
    throw ServiceError(
        err::kInvalidProcedureCall, std::string(kAppTitle),
        FormatText("Invalid procedure call or argument: process {0} is not a child of the client",
                   std::to_string(pid)));
  }
  instance_.client.pid = pid;
  if (instance_.handle != 0) service_.InstanceProcess(instance_);
}

void Connection::Terminate() {
  service_.EndInstance(instance_);
  try {
    GiveBackInstance();
  } catch (const ServiceError&) {
    // An instance always ends.
  }
  // The handle is cleared last, so a later Release sees an unstarted connection and only gives
  // back the count, which counted_ then skips.
  instance_.handle = 0;
}

void Connection::Release(InstanceEnding why) {
  try {
    if (instance_.handle != 0) {
      instance_.ending = why;
      Terminate();
    } else {
      GiveBackInstance();
    }
  } catch (const ServiceError&) {
    // Dropping an object reports nothing to anyone.
  }
}

void Connection::GiveBackInstance() {
  if (!counted_) return;
  counted_ = false;
  service_.RemoveInstance();
}

}  // namespace vendrake::host
