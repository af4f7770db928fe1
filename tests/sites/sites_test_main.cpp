// The link lives on an event loop: the test binary runs inside a QCoreApplication. Started as
//   sites_link_tests --machine PORT SITE ADDRESS KEEPALIVE APP=COUNT...
// it is instead one machine of a site, publishing those counts until it is killed, so that a test
// can kill or stop a machine the way a crash or a hang would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include "sites/site_link.h"

namespace {

int RunMachine(int argc, char** argv) {
  using namespace vendrake::sites;
  if (argc < 6) return 2;
  SiteSettings settings;
  settings.broker.host = "127.0.0.1";
  settings.broker.port = static_cast<uint16_t>(std::atoi(argv[2]));
  settings.site = argv[3];
  settings.keepaliveSeconds = std::atoi(argv[5]);
  std::vector<AppCount> counts;
  for (int i = 6; i < argc; ++i) {
    std::string pair = argv[i];
    size_t equals = pair.find('=');
    counts.push_back({pair.substr(0, equals), std::atoi(pair.c_str() + equals + 1)});
  }
  SiteLink link(settings, argv[4], [](int32_t, std::string_view, std::string_view) {});
  link.SetLocalCounts(counts);
  link.Start();
  return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--machine") return RunMachine(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
