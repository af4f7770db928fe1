// The service: the one object that owns what the instances at this machine share, the count of
// live instances, the census, the life list and the network manager, and that starts and stops
// with the first and the last instance. It is handed to everything that needs these: each
// Connection, the D-Bus host, the census read-out, and the daemon's main.
//
// What features attach to (metrics, history, limits, sites, ...), without touching the inside:
//   - AddCensusObserver / RemoveCensusObserver: every change of a count in the census, as
//     CountChange batches (one batch per datagram, per round switch, per local start or end, and
//     one when the census is released at a stop).
//   - AddServiceObserver / RemoveServiceObserver: the service starting and stopping; an instance
//     starting its network count (may refuse it), started, and ended, with its application name
//     and what the D-Bus host knows of its client (unique name, uid); the network manager joining
//     and leaving the exchange.
//   - The census's remote part: a feature that learns of other sites' machines files them with
//     RunningApps::SetRemoteCount, outside any observer call, and reports the census's changes
//     through the network manager's ReportOutsideChanges, so that everyone hears them.
//   - Read-only looks that create nothing: CensusIfAny(), LifeListIfAny(), NetworkIfAny(), and
//     through the network manager its Counters(), RequestCountdown(), LocalIP(), IsRunning().
// Observers are called on the service's one thread; they must not change the census, and may add
// or remove observers from inside a call (the change applies from the next event on).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "census/census_events.h"
#include "census/running_apps.h"
#include "lifelist/life_list.h"
#include "netmgr/datagram_socket.h"
#include "netmgr/network_manager.h"
#include "netmgr/status_view.h"
#include "service/service_observer.h"
#include "support/service_error.h"

namespace vendrake {

// The one application error a start raises itself: the network manager could not start
// (resource text 516).
inline constexpr int32_t kNetworkStartError = err::kObjectErrorBase + 516;

class Service final : private CensusObserver {
 public:
  // How the network manager meets the world: the daemon passes the real socket and the status
  // window; tests pass a fake LAN and no window.
  explicit Service(DatagramSocketFactory sockets = CreateUdpSocket, StatusViewFactory view = nullptr);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Instances ------------------------------------------------------------------------------
  // The creation of every Connection: one more instance; the first starts the service. Errors
  // (overflow, an unreadable LOG_LEVEL) go to the creating client; a start that fails leaves the
  // count as it was, so the next creation starts the service again.
  void AddInstance();
  // Once in the life of every Connection: one fewer; the last stops the service.
  void RemoveInstance();
  int32_t InstanceCount() const { return instanceCount_; }

  // ---- What the service owns ------------------------------------------------------------------
  // Each is made on first use: after a stop the next use starts from an empty census and life
  // list. The network manager is made once and lives as long as the service (unloading it keeps
  // its fields, as its Unload says).
  RunningApps& Census();
  LifeList& Lives();
  NetworkManager& Network();
  // The same without making anything: none when it does not exist.
  const RunningApps* CensusIfAny() const { return census_.get(); }
  const LifeList* LifeListIfAny() const { return lifeList_.get(); }
  NetworkManager* NetworkIfAny() const { return network_.get(); }

  // ---- An instance's life --------------------------------------------------------------------
  // How a start ends: with nothing once the instance is filed, with the error for its client
  // otherwise.
  using StartDone = std::function<void(std::exception_ptr failed)>;
  // Starts the network count of instance: its name is checked, the first instance at this machine
  // has the network manager join the exchange (waiting up to a second for the peers' totals while
  // the event loop serves everyone else), the features may refuse it, then it is filed in the life
  // list under instance.handle and its application's new count goes out. done hears the end, at
  // once or when the join is over; instance must live until then.
  void StartInstance(InstanceInfo& instance, StartDone done);
  // Takes a started instance's count back, from the network and the life list, tells the
  // features, and stops the network manager when it was the last at this machine and no start
  // waits for the manager. Every step runs whatever the one before it did; only its opening trace
  // line may fail.
  void EndInstance(const InstanceInfo& instance);
  // A start that a feature holds (a wait for a seat at a cap) ends without being filed: its
  // client left the bus, or the service stops. done hears the error; nothing is filed. Nothing
  // happens to a start that is not held.
  void WithdrawStart(InstanceInfo& instance);
  // Starts held by a feature now.
  size_t HeldStarts() const { return held_.size(); }
  // A feature tells the others of a step of a start at a cap (OnStartWait).
  void ReportStartWait(const StartWait& wait);

  // ---- Instances filed again after a restart ----------------------------------------------------
  // The daemon opens the window when it owns its bus name: until untilMs (the monotonic clock's
  // ms), an instance that ran before sinceWallMs (UTC ms: the daemon's start) and outlived the
  // earlier run may be filed again as the instance it was. Closed unless opened.
  void OpenRefileWindow(int64_t untilMs, int64_t sinceWallMs) {
    refileUntilMs_ = untilMs;
    refileSinceWallMs_ = sinceWallMs;
  }
  // Whether an instance that says it started at startedAtMs is filed again now.
  bool AcceptsRefile(int64_t startedAtMs) const;

  // ---- Attaching features ---------------------------------------------------------------------
  void AddCensusObserver(CensusObserver* observer);
  void RemoveCensusObserver(CensusObserver* observer);
  void AddServiceObserver(ServiceObserver* observer);
  void RemoveServiceObserver(ServiceObserver* observer);

  // A started instance stands for another process of its client (see ServiceObserver).
  void InstanceProcess(const InstanceInfo& instance);

 private:
  void StartServer();
  void StopServer();
  // The rest of a start once the network manager runs: the features asked, the instance filed and
  // announced. Returns the error that ended it, none when it was filed.
  std::exception_ptr FileInstance(InstanceInfo& instance);
  // The features asked whether one holds the start; files it now, or when the holder resumes it.
  void AdmitInstance(InstanceInfo& instance, StartDone done);
  void ResumeInstance(InstanceInfo& instance, std::exception_ptr refused);
  // What the features hear at the steps of an instance's life (see ServiceObserver).
  void InstanceStarting(const InstanceInfo& instance);
  void InstanceStarted(const InstanceInfo& instance);
  void InstanceEnded(const InstanceInfo& instance);
  // The network manager's census changes, handed on to every census observer.
  void OnCensusChanged(std::span<const CountChange> changes) override;

  DatagramSocketFactory sockets_;
  StatusViewFactory view_;
  int32_t instanceCount_ = 0;
  int64_t refileUntilMs_ = 0;
  int64_t refileSinceWallMs_ = 0;
  std::unique_ptr<RunningApps> census_;
  std::unique_ptr<LifeList> lifeList_;
  std::unique_ptr<NetworkManager> network_;
  std::vector<CensusObserver*> censusObservers_;
  std::vector<ServiceObserver*> serviceObservers_;
  // Starts held by a feature, by their instance, with who holds them and who hears their end.
  struct Held {
    ServiceObserver* holder = nullptr;
    StartDone done;
  };
  std::map<InstanceInfo*, Held> held_;
};

}  // namespace vendrake
