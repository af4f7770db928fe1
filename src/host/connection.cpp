#include "host/connection.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "census/protocol.h"
#include "census/running_apps.h"
#include "lifelist/life_list.h"
#include "netmgr/network_manager.h"
#include "support/checked.h"
#include "support/config.h"
#include "support/error_track.h"
#include "support/trace.h"

namespace vendrake::host {
namespace {

constexpr std::string_view kStartProc = "StartNetworkValidation";

// The parent of a process as /proc tells it; 0 when it cannot be read.
uint32_t ParentOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, the last ")" ends it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  uint32_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Runs one step of a procedure that goes on whatever fails.
template <class Step>
void IgnoringErrors(Step step) {
  try {
    step();
  } catch (const ServiceError&) {
  }
}

void Trace(std::string_view text, std::string_view source = {}) {
  TraceWrite(level::kLifeCycle, text, source);
}

}  // namespace

Connection::Connection(Service& service, ClientIdentity client)
    : service_(service), client_(std::move(client)) {
  service_.AddInstance();
}

void Connection::Initialize(std::string_view appName) {
  appName_ = std::string(appName);
  Trace(FormatText("LogOn({0})...", appName_));
  Trace("...LoggedOn!");
}

void Connection::StartNetworkValidation() {
  if (handle_ != 0) return;
  refiled_ = false;
  startedAtMs_ = 0;
  Start();
}

bool Connection::Refile(int64_t startedAtMs) {
  if (handle_ != 0) return refiled_;
  refiled_ = service_.AcceptsRefile(startedAtMs);
  startedAtMs_ = refiled_ ? startedAtMs : 0;
  try {
    Start();
  } catch (...) {
    if (handle_ == 0) {
      refiled_ = false;
      startedAtMs_ = 0;
    }
    throw;
  }
  return refiled_;
}

void Connection::RunsProcess(uint32_t pid, uint32_t callerPid) {
  // Only a child of the client: no client may make the history show another user's process.
  if (pid == 0 || ParentOf(pid) != callerPid) {
    throw ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle),
                       FormatText("Invalid procedure call or argument: process {0} is not a child of the client",
                                  std::to_string(pid)));
  }
  client_.pid = pid;
  if (handle_ != 0) service_.InstanceProcess(Info());
}

void Connection::Start() {
  Trace("StartNetworkValidation...");

  // A name with a field or record separator in it, or one too long for its APP_INF, would
  // corrupt the census of every peer: it is refused before anything is filed or sent.
  if (!IsWireSafeAppName(appName_)) {
    throw ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle),
                       FormatText("Invalid procedure call or argument: the application name '{0}' cannot be "
                                  "carried in a census message (it contains '#' or '|', or is too long)",
                                  appName_));
  }

  try {
    // Only the first client at this machine starts the network manager. Its start waits up to a
    // second for the peers, serving other clients' calls meanwhile.
    if (service_.Lives().Count() == 0) {
      Service::WaitingStart waiting(service_);
      service_.Network().Initialize();
    }
  } catch (const ServiceError& e) {
    RaiseAppError(kStartProc, kNetworkStartError, {HexNumber(e.number), e.description}, &e);
  }

  // The features attached to the service see the start before anything is filed; one may refuse it.
  service_.InstanceStarting(Info());

  try {
    handle_ = service_.Lives().Add(appName_);
    Trace(FormatText("LifeList handle={0}   count={1}", handle_, service_.Lives().Item(appName_)->Count()),
          HandleText());
    // The network-wide count as the census holds it before this client is announced.
    if (auto app = service_.Census().Item(appName_))
      Trace(FormatText("Running apps net count handle={0}", app->NetCount()), HandleText());
  } catch (const ServiceError& e) {
    ErrTrack(e, kStartProc);
  }

  try {
    service_.Network().RefreshAppInfo(appName_, kAnswerFigure, service_.Lives().Item(appName_)->Count());
    Trace("....started!");
    if (refiled_) Trace("....filed again after a restart of the service!", HandleText());
  } catch (const ServiceError& e) {
    RaiseAppError(kStartProc, kNetworkStartError, {HexNumber(e.number), e.description}, &e);
  }
  service_.InstanceStarted(Info());
}

void Connection::Terminate() {
  Trace("Terminating Vendrake connection, Application=..." + appName_, HandleText());
  // From here on every failure is skipped, so that a client can always end.

  // Only a started connection has anything to take back: one that never started (or already
  // ended) would hand the network the other instances' count less one.
  bool filed = handle_ != 0 && service_.Lives().Item(appName_) != nullptr;
  if (filed) {
    IgnoringErrors([&] { Trace("Informing network...!", HandleText()); });
    IgnoringErrors([&] {
      int32_t count = service_.Lives().Item(appName_)->Count();
      service_.Network().RefreshAppInfo(appName_, kAnswerFigure, CheckedSub(count, 1));
    });
    IgnoringErrors([&] { Trace("Removing from lifelist...", HandleText()); });
    IgnoringErrors([&] { service_.Lives().RemoveApp(appName_, handle_); });
    IgnoringErrors([&] { Trace("Removed from lifelist!", HandleText()); });
    IgnoringErrors([&] { service_.InstanceEnded(Info()); });
  }

  // The manager stops when no client is filed at this machine and no start is waiting for it.
  bool lastAtMachine = false;
  IgnoringErrors([&] { lastAtMachine = service_.Lives().Count() == 0 && service_.StartsWaiting() == 0; });
  if (lastAtMachine) {
    IgnoringErrors([&] { Trace("Terminating Vendrake ..."); });
    IgnoringErrors([&] { service_.Network().Terminate(); });
    IgnoringErrors([&] { Trace("TCP-Manager terminated!"); });
    IgnoringErrors([&] { service_.Network().Unload(); });
    IgnoringErrors([&] { Trace("TCP-Manager unloaded!"); });
  }

  IgnoringErrors([&] { GiveBackInstance(); });
  handle_ = 0;
}

void Connection::Release(InstanceEnding why) {
  try {
    if (handle_ != 0) {
      ending_ = why;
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
