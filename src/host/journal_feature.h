// The service's own life in the journal (support/journal.h): the service starting and stopping,
// the network manager joining and leaving the exchange, and instances filed again after a restart.
// Attached to the service by the daemon's main; it writes nothing where the journal is not in use.
#pragma once

#include "service/service.h"

namespace vendrake::host {

class JournalFeature final : public ServiceObserver {
 public:
  explicit JournalFeature(Service& service);
  ~JournalFeature() override;
  JournalFeature(const JournalFeature&) = delete;
  JournalFeature& operator=(const JournalFeature&) = delete;

  void OnServiceStarted() override;
  void OnServiceStopped() override;
  void OnNetworkStarted() override;
  void OnNetworkStopping() override;
  void OnInstanceStarted(const InstanceInfo& instance) override;

 private:
  Service& service_;
};

}  // namespace vendrake::host
