#include "host/start_up.h"

#include <memory>
#include <string>

#include "census/running_apps.h"
#include "netmgr/network_manager.h"
#include "lifelist/life_list.h"
#include "support/checked.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake {
namespace {

struct StartUpState {
  int32_t instanceCount = 0;
  std::unique_ptr<RunningApps> runningApps;
  std::unique_ptr<LifeList> lifeList;
  std::unique_ptr<NetworkManager> networkManager;
  DatagramSocketFactory sockets = CreateUdpSocket;
  StatusViewFactory view;
  std::function<void(NetworkManager&)> created;
};

StartUpState& State() {
  static StartUpState state;
  return state;
}

}  // namespace

RunningApps& SharedRunningApps() {
  auto& s = State();
  if (!s.runningApps) s.runningApps = std::make_unique<RunningApps>();
  return *s.runningApps;
}

LifeList& SharedLifeList() {
  auto& s = State();
  if (!s.lifeList) s.lifeList = std::make_unique<LifeList>();
  return *s.lifeList;
}

NetworkManager& SharedNetworkManager() {
  auto& s = State();
  if (!s.networkManager) {
    // The manager asks for the census and the life list at every use: after a shutdown it gets the
    // new ones. Between runs there is no life list, and nothing runs here.
    s.networkManager = std::make_unique<NetworkManager>([]() -> RunningApps& { return SharedRunningApps(); },
                                                []() -> const LocalCounts* { return PeekLifeList(); },
                                                s.sockets, s.view);
    if (s.created) s.created(*s.networkManager);
  }
  return *s.networkManager;
}

RunningApps* PeekRunningApps() { return State().runningApps.get(); }
LifeList* PeekLifeList() { return State().lifeList.get(); }
NetworkManager* PeekNetworkManager() { return State().networkManager.get(); }

void SetNetworkManagerFactories(DatagramSocketFactory sockets, StatusViewFactory view) {
  State().sockets = std::move(sockets);
  State().view = std::move(view);
}

void SetNetworkManagerCreatedHook(std::function<void(NetworkManager&)> hook) { State().created = std::move(hook); }

void DestroySharedNetworkManager() { State().networkManager.reset(); }

int32_t InstanceCount() { return State().instanceCount; }

void AddInstance() {
  auto& s = State();
  s.instanceCount = CheckedAdd(s.instanceCount, 1);
  // The first count line is lost: the log opens only in StartServer below.
  TraceWrite(level::kLifeCycle, "Instance Count=" + std::to_string(s.instanceCount));
  if (s.instanceCount != 1) return;
  try {
    StartServer();
  } catch (...) {
    // The creation fails, so this connection never counts: were the count left raised, the service
    // would never start for the next connection, never write its log and never go idle.
    s.instanceCount = 0;
    throw;
  }
}

void StartServer() {
  std::string version = VersionString();
  int32_t logLevel =
      ToInt32(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLogLevelValue, RegVariant{int32_t{0}}));
  // A second start-up in the process finds the log open and keeps its file, level and header.
  TraceOpen(version, logLevel, kLogFileName, kAppTitle);
  State().runningApps = std::make_unique<RunningApps>();
  State().lifeList = std::make_unique<LifeList>();
}

void RemoveInstance() {
  auto& s = State();
  s.instanceCount = CheckedSub(s.instanceCount, 1);
  TraceWrite(level::kLifeCycle, "Instance Count=" + std::to_string(s.instanceCount));
  if (s.instanceCount == 0) StopServer();
}

void StopServer() {
  TraceWrite(level::kLifeCycle, "Terminating Vendrake ...");
  // In the ordinary course the last connection has stopped and unloaded the manager already;
  // it is stopped and unloaded once more all the same.
  SharedNetworkManager().Terminate();
  TraceWrite(level::kDetail, "TCP-Manager terminated!");
  SharedNetworkManager().Unload();
  TraceWrite(level::kDetail, "TCP-Manager unloaded!");
  State().runningApps.reset();
  State().lifeList.reset();
  TraceClose();
}

void ResetStartUpForTesting() {
  auto& s = State();
  s.networkManager.reset();
  s.runningApps.reset();
  s.lifeList.reset();
  s.instanceCount = 0;
  s.sockets = CreateUdpSocket;
  s.view = nullptr;
  s.created = nullptr;
}

}  // namespace vendrake
