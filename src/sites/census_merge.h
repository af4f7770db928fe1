// Carries what the broker tells of other sites into the service's census. The remote census
// reports each change of a remote machine's count; here it is filed in the census beside the LAN's
// records (RunningApps::SetRemoteCount), and the census's own changes, whose net counts hold the LAN
// part too, go on to whoever follows the census.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "census/census_events.h"
#include "census/running_apps.h"
#include "sites/remote_census.h"

namespace vendrake::sites {

class CensusMerge : public CensusObserver {
 public:
  // The census as it is now; none while the service is stopped (nothing is filed then).
  using CensusAccess = std::function<RunningApps*()>;
  // Hands the census's changes on (the service's census observers).
  using ChangeSink = std::function<void(std::span<const CountChange>)>;
  // Writes a level-1 line for a count the census refused.
  using ErrorSink = std::function<void(const std::string& text)>;

  CensusMerge(CensusAccess census, ChangeSink changes, ErrorSink errors = nullptr);

  // From the remote census: machine "site/address", the machine's new count.
  void OnCensusChanged(std::span<const CountChange> remote) override;

  // Files every machine of remote into census, as into a census made anew; the changes go to the
  // sink. For a census that starts while the link already holds machines.
  void FileAll(const RemoteCensus& remote);

 private:
  void File(RunningApps& census, const CountChange& change, std::vector<CountChange>& changes);

  CensusAccess census_;
  ChangeSink changes_;
  ErrorSink errors_;
};

}  // namespace vendrake::sites
