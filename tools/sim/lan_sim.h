// A simulated LAN of census machines in one process: every machine is a protocol core
// (CensusProtocol) with its own tick phase, its own life list and its own census, on one simulated
// clock. The LAN loses, duplicates and delays datagrams and may be split in parts; machines start,
// stop, die and start again; instances start and end. Everything random comes from the seed, so a
// run replays exactly. It measures what the sandbox LAN harness measures: the share of census
// samples exactly right, instances missing, how long a change or a death takes to be seen
// everywhere, datagrams and bytes per request cycle, and the largest burst a receiver buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrake::sim {

struct Options {
  int32_t machines = 20;
  int32_t applications = 20;
  // Instances: one on every machine, the rest on random ones (default twice the machines).
  int32_t instances = -1;
  double loss = 0;       // share of datagrams lost on the way to each receiver (not to the sender)
  double duplicate = 0;  // share delivered twice
  int32_t delayMs = 1;   // on the way, plus a random share of jitterMs, one draw per datagram
  int32_t jitterMs = 2;
  // Machines whose census is kept and measured; the others (light machines) keep none of their
  // own: they hear every request and summary, and answers only outside a round (to find a request
  // they missed). Every machine when 0 or at least machines.
  int32_t observers = 0;
  // Machines start at random instants within this many seconds.
  double startSpreadSeconds = 10;
  // Receiver drain rate for the burst figure, datagrams a second.
  double drainPerSecond = 100000;
  uint64_t seed = 1;
  // Threads that hand one datagram to the receivers' cores (the run is the same with any number).
  int32_t threads = 2;
};

// What a run measured. Times in the machines' seconds.
struct Report {
  int64_t samples = 0;           // census samples taken (machines x half seconds)
  int64_t samplesRight = 0;      // exactly the instances that run
  int64_t instants = 0;          // half seconds sampled
  int64_t instantsAllRight = 0;  // every census right at once
  int64_t instancesSeen = 0;     // summed over samples: instances each census should hold ...
  int64_t instancesMissing = 0;  // ... those it lacked
  int64_t instancesExtra = 0;    // ... and those it counted beyond them
  double cycles = 0;             // request cycles measured
  int64_t datagrams = 0;         // broadcast during the measured cycles
  int64_t bytes = 0;
  int64_t answerDatagrams = 0;
  // The largest number of datagrams that reached one receiver within one ms, and the most one
  // receiver held at once draining drainPerSecond.
  int64_t burstPerMs = 0;
  int64_t backlogPeak = 0;
  int64_t delivered = 0;  // datagrams handed to cores
  // Time until a change (an instance started or ended) is seen by every census; one per change.
  std::vector<double> changeSeconds;
  // Time until no census counts a machine that died (a peer, then the requester); negative: not
  // within the bound waited for.
  std::vector<double> deathSeconds;
  std::vector<std::string> deathKinds;
  // Invariant checks of the run (empty when every one held).
  std::vector<std::string> violations;
  double simulatedSeconds = 0;
};

class LanSim {
 public:
  explicit LanSim(const Options& options);
  ~LanSim();

  // Starts every machine (spread over startSpreadSeconds) and runs until warmSeconds have passed.
  // Every start asks for a summary and sends a request that every machine answers: N machines
  // starting together make N rounds.
  void Start(double warmSeconds);
  // Every machine already joined, its census whole, as after the start storm has settled: the
  // first machine sends a request, and the cycle runs from there. For large LANs.
  void StartSettled(double warmSeconds);
  // Runs cycles request cycles (45 s each), sampling every half second.
  void Measure(double cycles);
  // Starts or ends an instance on a random machine, changes times; waits until every census holds
  // the machine's new count of that application, at most limitSeconds.
  void Changes(int32_t changes, double limitSeconds = 200);
  // Kills a machine that is not the requester, then the requester; waits until no census counts
  // each, at most limitSeconds. Each kill is checked against its bound.
  void Deaths(double limitSeconds = 200);
  // Splits the LAN in two halves for seconds, then joins them again.
  void Partition(double seconds);
  // Stops a running machine in order (its goodbye goes out) and starts it again after seconds.
  void Restart(double seconds);
  // Runs on, without measuring.
  void Run(double seconds);
  // The LAN's loss from now on.
  void SetLoss(double loss);
  // After two request cycles without loss: no census lacks an instance of a running machine.
  void CheckWhole();

  const Report& Result() const { return report_; }
  double Now() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Report report_;
};

// The report as the lines of a table: one value a line, "name: value".
std::string Describe(const Options& options, const Report& report);

}  // namespace vendrake::sim
