// An instance's life in the service: its start (the name checked, the network joined for the
// first at this machine, the features asked, the life list and the network told) and its end.
// The D-Bus host's Connection only calls these.
#include <string>
#include <string_view>

#include "census/protocol.h"
#include "service/service.h"
#include "support/checked.h"
#include "support/config.h"
#include "support/error_track.h"
#include "support/trace.h"

namespace vendrake {
namespace {

constexpr std::string_view kStartProc = "StartNetworkValidation";

void Trace(std::string_view text, std::string_view source = {}) {
  TraceWrite(level::kLifeCycle, text, source);
}

// Runs one step of a procedure that goes on whatever fails.
template <class Step>
void IgnoringErrors(Step step) {
  try {
    step();
  } catch (const ServiceError&) {
  }
}

// The error a failed start of the network manager gives the client: application error 516 with
// the manager's own number and text in it.
std::exception_ptr NetworkStartFailure(std::exception_ptr failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const ServiceError& e) {
    try {
      RaiseAppError(kStartProc, kNetworkStartError, {HexNumber(e.number), e.description}, &e);
    } catch (...) {
      return std::current_exception();
    }
  } catch (...) {
    return std::current_exception();
  }
  return failed;
}

}  // namespace

void Service::StartInstance(InstanceInfo& instance, StartDone done) {
  try {
    Trace("StartNetworkValidation...");
    // A name with a field or record separator in it, or one too long for its APP_INF, would
    // corrupt the census of every peer: it is refused before anything is filed or sent.
    if (!IsWireSafeAppName(instance.application)) {
      throw ServiceError(
          err::kInvalidProcedureCall, std::string(kAppTitle),
          FormatText("Invalid procedure call or argument: the application name '{0}' cannot be "
                     "carried in a census message (it contains '#' or '|', or is too long)",
                     instance.application));
    }
    // Only the first client at this machine starts the network manager. Until its start is over
    // the manager counts as held (StartWaiting), so that a client ending meanwhile leaves it be.
    if (Lives().Count() == 0) {
      Network().Initialize([this, &instance, done](std::exception_ptr failed) {
        if (failed) {
          done(NetworkStartFailure(failed));
        } else {
          AdmitInstance(instance, done);
        }
      });
      return;
    }
  } catch (...) {
    done(std::current_exception());
    return;
  }
  AdmitInstance(instance, std::move(done));
}

void Service::AdmitInstance(InstanceInfo& instance, StartDone done) {
  ServiceObserver* holder = nullptr;
  try {
    const std::vector<ServiceObserver*> observers = serviceObservers_;
    for (ServiceObserver* observer : observers) {
      if (observer->OnInstanceAdmitting(instance, [this, &instance](std::exception_ptr refused) {
            ResumeInstance(instance, refused);
          })) {
        holder = observer;
        break;
      }
    }
  } catch (...) {
    done(std::current_exception());
    return;
  }
  if (holder == nullptr) {
    done(FileInstance(instance));
    return;
  }
  held_[&instance] = Held{holder, std::move(done)};
}

void Service::ResumeInstance(InstanceInfo& instance, std::exception_ptr refused) {
  auto it = held_.find(&instance);
  if (it == held_.end()) return;  // withdrawn meanwhile
  Held held = std::move(it->second);
  held_.erase(it);
  if (refused) {
    held.done(refused);
    return;
  }
  std::exception_ptr failed = FileInstance(instance);
  // Not filed after all: what the holder kept for it goes back.
  if (failed) IgnoringErrors([&] { held.holder->OnInstanceWithdrawn(instance); });
  held.done(failed);
}

void Service::WithdrawStart(InstanceInfo& instance) {
  auto it = held_.find(&instance);
  if (it == held_.end()) return;
  Held held = std::move(it->second);
  held_.erase(it);
  IgnoringErrors([&] { held.holder->OnInstanceWithdrawn(instance); });
  std::exception_ptr gone;
  try {
    throw ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle),
                       "The start was withdrawn: its client left, or the service stops");
  } catch (...) {
    gone = std::current_exception();
  }
  held.done(gone);
}

void Service::ReportStartWait(const StartWait& wait) {
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) IgnoringErrors([&] { observer->OnStartWait(wait); });
}

std::exception_ptr Service::FileInstance(InstanceInfo& instance) {
  const std::string& app = instance.application;
  try {
    // The features attached to the service see the start before anything is filed; one may refuse it.
    InstanceStarting(instance);

    try {
      instance.handle = Lives().Add(app);
      const std::string handle = std::to_string(instance.handle);
      Trace(FormatText("LifeList handle={0}   count={1}", instance.handle, Lives().Item(app)->Count()),
            handle);
      // The network-wide count as the census holds it before this client is announced.
      if (auto known = Census().Item(app))
        Trace(FormatText("Running apps net count handle={0}", known->NetCount()), handle);
    } catch (const ServiceError& e) {
      ErrTrack(e, kStartProc);
    }

    try {
      Network().RefreshAppInfo(app, kAnswerFigure, Lives().Item(app)->Count());
      Trace("....started!");
      if (instance.refiled)
        Trace("....filed again after a restart of the service!", std::to_string(instance.handle));
    } catch (const ServiceError& e) {
      RaiseAppError(kStartProc, kNetworkStartError, {HexNumber(e.number), e.description}, &e);
    }
    InstanceStarted(instance);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void Service::EndInstance(const InstanceInfo& instance) {
  const std::string& app = instance.application;
  const std::string handle = std::to_string(instance.handle);
  Trace("Terminating Vendrake connection, Application=..." + app, handle);
  // From here on every failure is skipped, so that a client can always end.

  // Only a started instance has anything to take back: one that never started (or already
  // ended) would hand the network the other instances' count less one.
  bool filed = instance.handle != 0 && Lives().Item(app) != nullptr;
  if (filed) {
    IgnoringErrors([&] { Trace("Informing network...!", handle); });
    IgnoringErrors([&] {
      int32_t count = Lives().Item(app)->Count();
      Network().RefreshAppInfo(app, kAnswerFigure, CheckedSub(count, 1));
    });
    IgnoringErrors([&] { Trace("Removing from lifelist...", handle); });
    IgnoringErrors([&] { Lives().RemoveApp(app, instance.handle); });
    IgnoringErrors([&] { Trace("Removed from lifelist!", handle); });
    IgnoringErrors([&] { InstanceEnded(instance); });
  }

  // The manager stops when no client is filed at this machine and no start is waiting for it.
  bool lastAtMachine = false;
  // A start held for a seat keeps the manager too: it waits for the census to show a free seat.
  IgnoringErrors([&] {
    lastAtMachine = Lives().Count() == 0 && !(network_ && network_->StartWaiting()) && held_.empty();
  });
  if (lastAtMachine) {
    IgnoringErrors([&] { Trace("Terminating Vendrake ..."); });
    IgnoringErrors([&] { Network().Terminate(); });
    IgnoringErrors([&] { Trace("TCP-Manager terminated!"); });
    IgnoringErrors([&] { Network().Unload(); });
    IgnoringErrors([&] { Trace("TCP-Manager unloaded!"); });
  }
}

}  // namespace vendrake
