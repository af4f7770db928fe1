// The line at the cap across hosts, measured on the sandbox LAN (scripts/queue-handoff-bench.sh
// runs it through daemons_lan_test.sh inside host 1 of three). Each round: host 1 holds the one
// seat of a cap of 1 under LIMIT_ACTION queue, hosts 2 and 3 each have a start waiting in their
// line; host 1's instance ends, and the time until the first waiter is let in is the hand-off time.
// Both waiters let in is an overdraft: two hosts saw the same free seat. Loss is set on the LAN's
// bridge (an nftables rule dropping frames towards the hosts) between the levels.
//
//   queue_handoff_lan_bench LAN ROUNDS LOSS[,LOSS...]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lan_daemons.h"
#include "vendrake/client.h"

namespace vendrake::lan_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = "LanHandoff";

// Drops each frame leaving the bridge towards a host with probability percent / 100.
bool SetLoss(const std::string& lan, int hosts, double percent) {
  std::string ports;
  for (int i = 1; i <= hosts; ++i) ports += (i > 1 ? ", \"p" : "\"p") + std::to_string(i) + "\"";
  const int per10000 = static_cast<int>(percent * 100 + 0.5);
  std::ostringstream rules;
  rules << "table bridge queue_loss\ndelete table bridge queue_loss\ntable bridge queue_loss {\n"
        << "  chain ports {\n    type filter hook forward priority 0; policy accept;\n"
        << "    oifname { " << ports << " } numgen random mod 10000 < " << per10000 << " drop\n  }\n}\n";
  std::string command = "ip netns exec '" + lan + "-lan' nft -f - <<'NFT'\n" + rules.str() + "NFT\n";
  return std::system(command.c_str()) == 0;
}

void ClearLoss(const std::string& lan) {
  std::string command = "ip netns exec '" + lan + "-lan' nft delete table bridge queue_loss 2>/dev/null";
  (void)std::system(command.c_str());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Waiter {
  std::unique_ptr<Connection> connection;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> admitted{false};
  Clock::time_point at;
};

int Run(const std::string& lan, int rounds, const std::vector<double>& losses) {
  const std::vector<Host> hosts = LanHosts();
  if (hosts.size() != 3) {
    std::fprintf(stderr, "run by daemons_lan_test.sh on a LAN of 3 hosts\n");
    return 2;
  }
  for (const Host& h : hosts)
    SetRegistryTail(h, std::string("\"LIMIT_ACTION\"=\"queue\"\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n\"") +
                           kApp + "\"=dword:00000001\n");
  // A keeper of another application on every host keeps its network manager in the exchange.
  std::vector<std::unique_ptr<Connection>> keepers;
  for (const Host& h : hosts) {
    keepers.push_back(std::make_unique<Connection>(Bus::AtAddress(h.bus)));
    keepers.back()->Initialize("LanKeeper");
    keepers.back()->StartNetworkValidation();
  }
  auto everyHostCounts = [&](int32_t n, std::chrono::milliseconds limit) {
    for (const Host& h : hosts)
      if (!Eventually([&] { return NetCountAt(h, kApp) == n; }, limit)) return false;
    return true;
  };

  for (double loss : losses) {
    if (!SetLoss(lan, 3, loss)) {
      std::fprintf(stderr, "cannot set the loss on the LAN's bridge\n");
      return 1;
    }
    std::vector<double> handoffMs;
    int overdrafts = 0, missed = 0;
    for (int round = 0; round < rounds; ++round) {
      auto holder = std::make_unique<Connection>(Bus::AtAddress(hosts[0].bus));
      holder->Initialize(kApp);
      holder->StartNetworkValidation();
      // The waiters ask only once their census shows the seat taken (a lost APP_INF is made good
      // by the next request cycle).
      if (!everyHostCounts(1, 30s)) {
        ++missed;
        continue;
      }
      std::vector<std::unique_ptr<Waiter>> waiters;
      for (int i = 1; i <= 2; ++i) {
        auto w = std::make_unique<Waiter>();
        w->connection = std::make_unique<Connection>(Bus::AtAddress(hosts[static_cast<size_t>(i)].bus));
        w->connection->Initialize(kApp);
        Waiter* raw = w.get();
        raw->thread = std::thread([raw] {
          try {
            raw->connection->StartNetworkValidation(60s);
            raw->admitted = true;
          } catch (const Error&) {
          }
          raw->at = Clock::now();
          raw->done = true;
        });
        waiters.push_back(std::move(w));
      }
      bool lined = Eventually(
          [&] {
            return WaitingStarts(Bus::AtAddress(hosts[1].bus)).size() == 1 &&
                   WaitingStarts(Bus::AtAddress(hosts[2].bus)).size() == 1;
          },
          10s);
      const Clock::time_point freed = Clock::now();
      holder.reset();  // the seat frees on host 1
      Eventually([&] { return waiters[0]->done || waiters[1]->done; }, 60s);
      // Time for the other host to be let in too, had it seen the same seat.
      std::this_thread::sleep_for(1500ms);
      int in = 0;
      Clock::time_point first = Clock::time_point::max();
      for (auto& w : waiters)
        if (w->done && w->admitted) {
          ++in;
          first = std::min(first, w->at);
        }
      if (lined && in > 0) {
        handoffMs.push_back(std::chrono::duration<double, std::milli>(first - freed).count());
        if (in > 1) ++overdrafts;
      } else {
        ++missed;
      }
      // The round ends: every instance ends (the one still waiting is let in first, or ends its
      // wait), and every census shows none.
      for (auto& w : waiters)
        if (w->done) w->connection.reset();
      for (auto& w : waiters) {
        w->thread.join();
        w->connection.reset();
      }
      everyHostCounts(0, 30s);
    }
    const double n = static_cast<double>(handoffMs.size());
    std::printf("loss %.0f %%: %zu hand-offs, p50 %.1f ms, p99 %.1f ms, overdrafts %d (%.0f per 1,000), %d rounds "
                "not measured\n",
                loss, handoffMs.size(), Percentile(handoffMs, 0.5), Percentile(handoffMs, 0.99), overdrafts,
                n > 0 ? 1000.0 * overdrafts / n : 0.0, missed);
    std::fflush(stdout);
  }
  ClearLoss(lan);
  for (const Host& h : hosts) SetRegistryTail(h, "");
  return 0;
}

}  // namespace
}  // namespace vendrake::lan_test

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LAN ROUNDS LOSS[,LOSS...]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<double> losses;
  std::stringstream list(argv[3]);
  for (std::string item; std::getline(list, item, ',');) losses.push_back(std::stod(item));
  const int rounds = std::clamp(std::atoi(argv[2]), 1, 10000);
  return vendrake::lan_test::Run(argv[1], rounds, losses);
}
