/*
 * Writes journal entries from the service's observer callbacks. The observer is registered in the
 * constructor and removed in the destructor, so the service must outlive the feature.
 */
#include "host/journal_feature.h"

#include <string>

#include "support/journal.h"

namespace vendrake::host {

JournalFeature::JournalFeature(Service& service) : service_(service) { service_.AddServiceObserver(this); }

JournalFeature::~JournalFeature() { service_.RemoveServiceObserver(this); }

void JournalFeature::OnServiceStarted() {
  journal::Write(journal::kInfo, "service-started", "Service started: the first instance is here");
}

void JournalFeature::OnServiceStopped() {
  journal::Write(journal::kInfo, "service-stopped", "Service stopped: no instance is left");
}

void JournalFeature::OnNetworkStarted() {
  const NetworkManager* network = service_.NetworkIfAny();
  // The manager may be absent when the callback runs; the address is then written as empty text.
  const std::string address = network != nullptr ? network->LocalIP() : std::string();
  journal::Write(journal::kInfo, "network-joined", "Joined the census exchange as " + address,
                 {{"LOCAL_ADDRESS", address}});
}

void JournalFeature::OnNetworkStopping() {
  const NetworkManager* network = service_.NetworkIfAny();
  const std::string address = network != nullptr ? network->LocalIP() : std::string();
  journal::Write(journal::kInfo, "network-left", "Leaving the census exchange", {{"LOCAL_ADDRESS", address}});
}

void JournalFeature::OnInstanceStarted(const InstanceInfo& instance) {
  // Only refiled instances are written; ordinary starts leave no entry here.
  if (!instance.refiled) return;
  // The handle and the start time go in as decimal fields next to the message.
  journal::Write(journal::kInfo, "instance-refiled",
                 "Instance of " + instance.application + " filed again after a restart of the service",
                 {{"APPLICATION", instance.application},
                  {"HANDLE", std::to_string(instance.handle)},
                  {"STARTED_MS", std::to_string(instance.startedAtMs)}});
}

}  // namespace vendrake::host
