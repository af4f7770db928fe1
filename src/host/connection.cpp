#include "host/connection.h"

#include "census/protocol.h"
#include "census/running_apps.h"
#include "netmgr/network_manager.h"
#include "host/start_up.h"
#include "lifelist/life_list.h"
#include "support/checked.h"
#include "support/config.h"
#include "support/error_track.h"
#include "support/trace.h"

namespace vendrake {
namespace {

constexpr std::string_view kStartProc = "StartNetworkValidation";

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

// Starts of the network manager that are waiting for their peers. Such a start has no client filed
// yet, but holds the manager as a filed client does: a client that ends meanwhile must not stop the
// manager under it.
int32_t startsWaiting = 0;

class WaitingStart {
 public:
  WaitingStart() { ++startsWaiting; }
  ~WaitingStart() { --startsWaiting; }
  WaitingStart(const WaitingStart&) = delete;
  WaitingStart& operator=(const WaitingStart&) = delete;
};

}  // namespace

Connection::Connection() { AddInstance(); }

void Connection::Initialize(std::string_view appName) {
  appName_ = std::string(appName);
  Trace(FormatText("LogOn({0})...", appName_));
  Trace("...LoggedOn!");
}

void Connection::StartNetworkValidation() {
  if (handle_ != 0) return;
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
    if (SharedLifeList().Count() == 0) {
      WaitingStart waiting;
      SharedNetworkManager().Initialize();
    }
  } catch (const ServiceError& e) {
    RaiseAppError(kStartProc, kNetworkStartError, {HexNumber(e.number), e.description}, &e);
  }

  try {
    handle_ = SharedLifeList().Add(appName_);
    Trace(FormatText("LifeList handle={0}   count={1}", handle_, SharedLifeList().Item(appName_)->Count()),
          HandleText());
    // The network-wide count as the census holds it before this client is announced.
    if (auto app = SharedRunningApps().Item(appName_))
      Trace(FormatText("Running apps net count handle={0}", app->NetCount()), HandleText());
  } catch (const ServiceError& e) {
    ErrTrack(e, kStartProc);
  }

  try {
    SharedNetworkManager().RefreshAppInfo(appName_, kAnswerFigure, SharedLifeList().Item(appName_)->Count());
    Trace("....started!");
  } catch (const ServiceError& e) {
    RaiseAppError(kStartProc, kNetworkStartError, {HexNumber(e.number), e.description}, &e);
  }
}

void Connection::Terminate() {
  Trace("Terminating Vendrake connection, Application=..." + appName_, HandleText());
  // From here on every failure is skipped, so that a client can always end.

  // Only a started connection has anything to take back: one that never started (or already
  // ended) would hand the network the other instances' count less one.
  bool filed = handle_ != 0 && SharedLifeList().Item(appName_) != nullptr;
  if (filed) {
    IgnoringErrors([&] { Trace("Informing network...!", HandleText()); });
    IgnoringErrors([&] {
      int32_t count = SharedLifeList().Item(appName_)->Count();
      SharedNetworkManager().RefreshAppInfo(appName_, kAnswerFigure, CheckedSub(count, 1));
    });
    IgnoringErrors([&] { Trace("Removing from lifelist...", HandleText()); });
    IgnoringErrors([&] { SharedLifeList().RemoveApp(appName_, handle_); });
    IgnoringErrors([&] { Trace("Removed from lifelist!", HandleText()); });
  }

  // The manager stops when no client is filed at this machine and no start is waiting for it.
  bool lastAtMachine = false;
  IgnoringErrors([&] { lastAtMachine = SharedLifeList().Count() == 0 && startsWaiting == 0; });
  if (lastAtMachine) {
    IgnoringErrors([&] { Trace("Terminating Vendrake ..."); });
    IgnoringErrors([&] { SharedNetworkManager().Terminate(); });
    IgnoringErrors([&] { Trace("TCP-Manager terminated!"); });
    IgnoringErrors([&] { SharedNetworkManager().Unload(); });
    IgnoringErrors([&] { Trace("TCP-Manager unloaded!"); });
  }

  IgnoringErrors([&] { GiveBackInstance(); });
  handle_ = 0;
}

void Connection::Release() {
  try {
    if (handle_ != 0)
      Terminate();
    else
      GiveBackInstance();
  } catch (const ServiceError&) {
    // Dropping an object reports nothing to anyone.
  }
}

void Connection::GiveBackInstance() {
  if (!counted_) return;
  counted_ = false;
  RemoveInstance();
}

}  // namespace vendrake
