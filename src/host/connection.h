// One running instance of a client application as the D-Bus host serves it: it logs on with its
// application name, and its start and end are the service's (Service::StartInstance and
// EndInstance); the connection keeps what the instance is and whether it still counts.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/service.h"
#include "service/service_observer.h"
#include "support/service_error.h"

// The daemon's own classes, apart from the client library's vendrake::Connection.
namespace vendrake::host {

class Connection {
 public:
  // How a start ends: with nothing once the instance is filed, with the error for the client
  // otherwise.
  using StartDone = Service::StartDone;
  // How a refile ends: as a start, and with whether the instance was filed as the one it was.
  using RefileDone = std::function<void(std::exception_ptr failed, bool kept)>;

  // The creation step: one more instance of the service (the first starts it). Its errors fail
  // the creation. client is what the D-Bus host knows of the client program.
  explicit Connection(Service& service, ClientIdentity client = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Initialize(std::string_view appName);
  // done hears the end: at once, or when the network manager's start is over (up to its second
  // later). The connection must live until then.
  void StartNetworkValidation(StartDone done);
  // The same, with how long the start may wait for a seat at a cap under LIMIT_ACTION queue
  // (seconds; none: LIMIT_WAIT_SECONDS).
  void StartWaiting(std::optional<int32_t> waitSeconds, StartDone done);
  // The object goes while its start waits for a seat (its client left, the service stops): the
  // wait ends, done hears an error, and nothing is filed.
  void AbandonStart();
  // Files again an instance that the service's earlier run had admitted and that outlived it
  // (its client library follows the service's restarts): started at startedAtMs, UTC ms. Inside
  // the service's refile window it passes no cap and stays one instance in the history; outside
  // it this is a StartNetworkValidation. done hears true when it was filed as the instance it was.
  void Refile(int64_t startedAtMs, RefileDone done);
  // The instance stands for process pid, which must be a child of callerPid (the client's
  // process); otherwise error 5, and nothing changes.
  void RunsProcess(uint32_t pid, uint32_t callerPid);
  // Never reports an error, except one of its opening trace line.
  void Terminate();
  std::string LicenseApplicationName() const { return instance_.application; }

  // The release step, run when the object is dropped (why: by its client, by its client leaving
  // the bus, by the service stopping): a started connection ends itself; one that never ended
  // gives back its instance count.
  void Release(InstanceEnding why = InstanceEnding::kRelease);

  int32_t Handle() const { return instance_.handle; }

 private:
  // Lowers the service's instance count unless this connection already has.
  void GiveBackInstance();

  Service& service_;
  // The application, the handle (0: the network count is not started), the client, how it ends,
  // and whether it was filed again after a restart of the service.
  InstanceInfo instance_;
  bool counted_ = true;  // this connection is still part of the instance count
};

}  // namespace vendrake::host
