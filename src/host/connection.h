// One running instance of a client application: it logs on with its application name, files
// itself in the life list and announces its application's local count to the network, and takes
// all of that back when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/service.h"
#include "service/service_observer.h"
#include "support/service_error.h"

namespace vendrake {

// The one application error a connection raises itself: the network manager could not start
// (resource text 516).
inline constexpr int32_t kNetworkStartError = err::kObjectErrorBase + 516;

}  // namespace vendrake

// The daemon's own classes, apart from the client library's vendrake::Connection.
namespace vendrake::host {

class Connection {
 public:
  // The creation step: one more instance of the service (the first starts it). Its errors fail
  // the creation. client is what the D-Bus host knows of the client program.
  explicit Connection(Service& service, ClientIdentity client = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Initialize(std::string_view appName);
  void StartNetworkValidation();
  // Files again an instance that the service's earlier run had admitted and that outlived it
  // (its client library follows the service's restarts): started at startedAtMs, UTC ms. Inside
  // the service's refile window it passes no cap and stays one instance in the history; outside
  // it this is a StartNetworkValidation. True when it was filed as the instance it was.
  bool Refile(int64_t startedAtMs);
  // The instance stands for process pid, which must be a child of callerPid (the client's
  // process); otherwise error 5, and nothing changes.
  void RunsProcess(uint32_t pid, uint32_t callerPid);
  // Never reports an error, except one of its opening trace line.
  void Terminate();
  std::string LicenseApplicationName() const { return appName_; }

  // The release step, run when the object is dropped (why: by its client, by its client leaving
  // the bus, by the service stopping): a started connection ends itself; one that never ended
  // gives back its instance count.
  void Release(InstanceEnding why = InstanceEnding::kRelease);

  int32_t Handle() const { return handle_; }

 private:
  std::string HandleText() const { return std::to_string(handle_); }
  // Lowers the service's instance count unless this connection already has.
  void GiveBackInstance();
  InstanceInfo Info() const { return {appName_, handle_, client_, ending_, refiled_, startedAtMs_}; }
  void Start();

  Service& service_;
  ClientIdentity client_;
  std::string appName_;
  int32_t handle_ = 0;   // 0: the network count is not started
  bool counted_ = true;  // this connection is still part of the instance count
  InstanceEnding ending_ = InstanceEnding::kTerminate;  // how it ends, for those who follow
  bool refiled_ = false;                                // filed again after a restart of the service
  int64_t startedAtMs_ = 0;                             // a refiled instance's first start, UTC ms
};

}  // namespace vendrake::host
