#include "service/service.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "support/checked.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake {

Service::Service(DatagramSocketFactory sockets, StatusViewFactory view)
    : sockets_(std::move(sockets)), view_(std::move(view)) {}

Service::~Service() {
  // The manager's window and timers refer to the manager and read the census: it goes first.
  network_.reset();
  census_.reset();
  lifeList_.reset();
}

RunningApps& Service::Census() {
  if (!census_) census_ = std::make_unique<RunningApps>();
  return *census_;
}

LifeList& Service::Lives() {
  if (!lifeList_) lifeList_ = std::make_unique<LifeList>();
  return *lifeList_;
}

NetworkManager& Service::Network() {
  if (!network_) {
    // The manager asks for the census and the life list at every use: after a stop it gets the
    // new ones. Between runs there is no life list, and nothing runs here.
    network_ = std::make_unique<NetworkManager>([this]() -> RunningApps& { return Census(); },
                                                [this]() -> const LocalCounts* { return lifeList_.get(); },
                                                sockets_, view_, static_cast<CensusObserver*>(this));
    network_->onRunningChanged = [this](bool running) {
      const std::vector<ServiceObserver*> observers = serviceObservers_;
      for (ServiceObserver* observer : observers)
        running ? observer->OnNetworkStarted() : observer->OnNetworkStopping();
    };
  }
  return *network_;
}

bool Service::AcceptsRefile(int64_t startedAtMs) const {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // An instance that says it started after this daemon did cannot have been admitted before it.
  return now < refileUntilMs_ && startedAtMs > 0 && startedAtMs <= refileSinceWallMs_;
}

void Service::InstanceProcess(const InstanceInfo& instance) {
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) observer->OnInstanceProcess(instance);
}

void Service::AddInstance() {
  instanceCount_ = CheckedAdd(instanceCount_, 1);
  // The first count line is lost: the log opens only in StartServer below.
  TraceWrite(level::kLifeCycle, "Instance Count=" + std::to_string(instanceCount_));
  if (instanceCount_ != 1) return;
  try {
    StartServer();
  } catch (...) {
    // The creation fails, so this connection never counts: were the count left raised, the service
    // would never start for the next connection, never write its log and never go idle.
    instanceCount_ = 0;
    throw;
  }
}

void Service::StartServer() {
  std::string version = VersionString();
  int32_t logLevel =
      ToInt32(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLogLevelValue, RegVariant{int32_t{0}}));
  // A second start-up in the process finds the log open and keeps its file, level and header.
  TraceOpen(version, logLevel, kLogFileName, kAppTitle);
  census_ = std::make_unique<RunningApps>();
  lifeList_ = std::make_unique<LifeList>();
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) observer->OnServiceStarted();
}

void Service::RemoveInstance() {
  instanceCount_ = CheckedSub(instanceCount_, 1);
  TraceWrite(level::kLifeCycle, "Instance Count=" + std::to_string(instanceCount_));
  if (instanceCount_ == 0) StopServer();
}

void Service::StopServer() {
  TraceWrite(level::kLifeCycle, "Terminating Vendrake ...");
  // In the ordinary course the last connection has stopped and unloaded the manager already;
  // it is stopped and unloaded once more all the same.
  Network().Terminate();
  TraceWrite(level::kDetail, "TCP-Manager terminated!");
  Network().Unload();
  TraceWrite(level::kDetail, "TCP-Manager unloaded!");
  // Whoever follows the census hears every count it still held go to 0 with it.
  if (census_) {
    std::vector<CountChange> changes;
    AppendCensusDifferences(*census_, RunningApps(), changes);
    census_.reset();
    if (!changes.empty()) OnCensusChanged(changes);
  }
  lifeList_.reset();
  // Before the log closes: what the features end with the service (an open overdraft) is written.
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) observer->OnServiceStopped();
  TraceClose();
}

void Service::AddCensusObserver(CensusObserver* observer) {
  if (observer &&
      std::find(censusObservers_.begin(), censusObservers_.end(), observer) == censusObservers_.end())
    censusObservers_.push_back(observer);
}

void Service::RemoveCensusObserver(CensusObserver* observer) { std::erase(censusObservers_, observer); }

void Service::AddServiceObserver(ServiceObserver* observer) {
  if (observer &&
      std::find(serviceObservers_.begin(), serviceObservers_.end(), observer) == serviceObservers_.end())
    serviceObservers_.push_back(observer);
}

void Service::RemoveServiceObserver(ServiceObserver* observer) { std::erase(serviceObservers_, observer); }

void Service::InstanceStarting(const InstanceInfo& instance) {
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) observer->OnInstanceStarting(instance);
}

void Service::InstanceStarted(const InstanceInfo& instance) {
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) observer->OnInstanceStarted(instance);
}

void Service::InstanceEnded(const InstanceInfo& instance) {
  const std::vector<ServiceObserver*> observers = serviceObservers_;
  for (ServiceObserver* observer : observers) observer->OnInstanceEnded(instance);
}

void Service::OnCensusChanged(std::span<const CountChange> changes) {
  // A copy: an observer may attach or detach another while it is told.
  const std::vector<CensusObserver*> observers = censusObservers_;
  for (CensusObserver* observer : observers) observer->OnCensusChanged(changes);
}

}  // namespace vendrake
