// A client program for the restart tests: files COUNT instances of each APP with the service on
// BUS through the client library, says "ready", and then one line for every instance the library
// files again after a restart of the service ("kept APP", "anew APP", "refused APP", ...). On
// SIGTERM it releases its instances and ends.
//
// Usage: restart_client BUS APP COUNT [APP COUNT]...
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vendrake/client.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

const char* Word(vendrake::Refiled::Outcome outcome) {
  switch (outcome) {
    case vendrake::Refiled::Outcome::kKept:
      return "kept";
    case vendrake::Refiled::Outcome::kStartedAnew:
      return "anew";
    case vendrake::Refiled::Outcome::kLoggedOn:
      return "loggedon";
    case vendrake::Refiled::Outcome::kRefused:
      return "refused";
    case vendrake::Refiled::Outcome::kFailed:
      break;
  }
  return "failed";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s BUS APP COUNT [APP COUNT]...\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, OnStop);
  vendrake::OnServiceRestart([](const vendrake::Refiled& r) {
    std::printf("%s %s %s\n", Word(r.Result), r.Application.c_str(), r.Error.c_str());
    std::fflush(stdout);
  });
  try {
    vendrake::Bus bus = vendrake::Bus::AtAddress(argv[1]);
    std::vector<std::unique_ptr<vendrake::Connection>> instances;
    for (int i = 2; i + 1 < argc; i += 2) {
      for (int n = std::atoi(argv[i + 1]); n > 0; --n) {
        auto instance = std::make_unique<vendrake::Connection>(bus);
        instance->Initialize(argv[i]);
        instance->StartNetworkValidation();
        instances.push_back(std::move(instance));
      }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) usleep(20000);
  } catch (const vendrake::Error& e) {
    std::fprintf(stderr, "restart_client: %s\n", e.Description.c_str());
    return 1;
  }
  return 0;
}
