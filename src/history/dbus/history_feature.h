// The history attached to the service: the recorder follows every change of the census, the
// service's starts and stops, and this machine's instances, each described by its client's user,
// process and command line and ended as it ended.
#pragma once

#include <QDBusConnection>

#include "history/dbus/history_runtime.h"
#include "service/service.h"
#include "service/service_observer.h"

namespace vendrake::history {

class HistoryFeature final : public ServiceObserver {
 public:
  // Follows the service from now on until it is destroyed. bus is where the clients are: what the
  // service was not told of a client (its process) is asked of the bus.
  HistoryFeature(Service& service, HistoryRuntime& runtime, QDBusConnection bus);
  ~HistoryFeature() override;
  HistoryFeature(const HistoryFeature&) = delete;
  HistoryFeature& operator=(const HistoryFeature&) = delete;

  void OnServiceStarted() override;
  void OnServiceStopped() override;
  void OnInstanceStarted(const InstanceInfo& instance) override;
  void OnInstanceProcess(const InstanceInfo& instance) override;
  void OnInstanceEnded(const InstanceInfo& instance) override;
  // Refusals and waits at a cap, as the limits tell the service.
  void OnStartWait(const StartWait& wait) override;

  // The record of an instance: its client's user and user name, process and command line.
  static InstanceRecord Describe(const InstanceInfo& instance, const QDBusConnection& bus);

 private:
  Service& service_;
  HistoryRuntime& runtime_;
  QDBusConnection bus_;
};

}  // namespace vendrake::history
