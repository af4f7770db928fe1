// What the benchmarks of the datagram drain on the sandbox LAN share: the LAN of the run, the
// census datagrams a peer sends, sockets made inside a host, the fill of host 1's receive buffer
// from host 2, and the wait while the event loop drains it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vendrake::lan_bench {

// Runs a benchmark program on a sandbox LAN of its own with `hosts` hosts, named prefix + pid:
// initialises Google Benchmark, makes the Qt application, builds the LAN, calls run with its name
// (run calls benchmark::RunSpecifiedBenchmarks with its fixtures around it) and takes the LAN down
// again. Without root it says so and returns 0 (nothing is measured); 1 when the LAN cannot be
// built or removed, else what run returns.
int RunOnSandboxLan(int argc, char** argv, const char* program, const std::string& prefix, int hosts,
                    const std::function<int(const std::string& lan)>& run);

// The APP_INF datagrams a peer sends, scrambled: 1,000 of them over 100 applications whose counts
// move from 1 to 50.
const std::vector<std::string>& AppInfDatagrams();

// A socket of the given type made inside host `host` of the LAN; aborts when it cannot be made
// there (a benchmark never sends from this machine's own namespace).
int SocketIn(const std::string& lan, int host, int type = SOCK_DGRAM);

// The address of a port of host `host` of the LAN.
sockaddr_in AddressOf(const std::string& lan, int host, uint16_t port);

// Sends count datagrams to `to`, taking the list round and round.
void Fill(int sender, const sockaddr_in& to, const std::vector<std::string>& datagrams, int count);

// Lets the event loop run until handled() has grown by count, at most 10 seconds; the seconds it
// took, or -1 when the count did not come (datagrams were lost while filling the buffer).
double DrainUntil(const std::function<double()>& handled, double count);

}  // namespace vendrake::lan_bench
