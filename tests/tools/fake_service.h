// A stand-in for the Vendrake service on a private bus: the same names, objects, members and error
// replies, with answers the test sets. It records every call, so tests can see what a client did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vendrake/census.h"
#include "vendrake/keyring.h"
#include "vendrake/limits.h"
#include "vendrake/sites.h"

namespace vendrake::test {

struct ServiceError {
  int32_t number = 0;
  std::string source;
  std::string description;
};

class FakeService {
 public:
  explicit FakeService(const std::string& busAddress);  // owns com.orvane.Vendrake when it returns
  ~FakeService();

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Every call received so far, as "Member" or "Member argument" (CreateObject's ProgID,
  // Initialize's name), in order of arrival.
  std::vector<std::string> Calls() const;
  // Waits until at least `count` calls have arrived.
  void WaitForCalls(size_t count) const;
  // Object paths created and not yet released.
  size_t LiveObjects() const;

  // The next call of `member` fails with `error`.
  void FailNext(const std::string& member, ServiceError error);
  // extraCounters follow the census's own in Snapshot's counters, as a later service may send more.
  void SetCensus(CensusSnapshot census, std::vector<std::pair<std::string, int64_t>> extraCounters = {});
  // What Limits answers; none answers as a service from before limits does (UnknownMethod).
  void SetLimits(std::optional<CensusLimits> limits);
  // What Sites answers: a state without State answers "off" (no link set), none answers as a
  // service from before the sites does (UnknownMethod).
  void SetSites(std::optional<SiteLinkState> sites);
  // What Keyring answers: a state without Mode answers "off" (no keyring), none answers as a
  // service from before the keyring does (UnknownMethod).
  void SetKeyring(std::optional<LanKeyringState> keyring);
  // What Metrics answers.
  void SetMetrics(std::string text);
  void EmitChanged(int times = 1);
  void ReleaseName();
  void AcquireName();

  struct Object;

 private:
  void Serve(const std::string& busAddress);
  void RunOnServiceThread(std::function<void()> task);  // and waits for it
  void Record(std::string call);

  // Reached from the sd-bus callbacks.
  friend struct FakeServiceAccess;

  struct Bus;
  std::unique_ptr<Bus> bus_;
  std::thread thread_;
  int wake_fd_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
  bool stop_ = false;
  std::string start_error_;
  std::vector<std::string> calls_;
  std::vector<std::function<void()>> tasks_;
  std::map<std::string, ServiceError> failures_;
  CensusSnapshot census_;
  std::vector<std::pair<std::string, int64_t>> extra_counters_;
  std::optional<CensusLimits> limits_{std::in_place};
  std::string metrics_;
  std::optional<SiteLinkState> sites_{std::in_place};
  std::optional<LanKeyringState> keyring_{std::in_place};
  std::map<std::string, std::unique_ptr<Object>> objects_;
  int next_object_ = 1;
};

}  // namespace vendrake::test
