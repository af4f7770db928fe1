// The census page of a census of 1,000 machines x 50 applications, served by the daemon's own
// endpoint and page code, for the browser render harness (browser_render_bench.py): one machine's
// count changes every second, so that open pages are pushed one update a second. Listens on the
// address given (the harness gives a sandbox host's loopback) and ends after the seconds given,
// or when its standard input closes.
//
//     page_server ADDRESS PORT SECONDS
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "large_census.h"
#include "metrics/http_endpoint.h"
#include "web/web_pages.h"

int main(int argc, char** argv) {
  using namespace vendrake;
  if (argc != 4) {
    std::fprintf(stderr, "usage: page_server ADDRESS PORT SECONDS\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  web::PageData data = web::LargeCensus();
  metrics::HttpEndpoint endpoint([] { return [] { return std::string(); }; });
  std::string problem;
  if (!endpoint.Listen({argv[1], static_cast<uint16_t>(std::atoi(argv[2]))}, problem)) {
    std::fprintf(stderr, "page_server: cannot listen: %s\n", problem.c_str());
    return 1;
  }
  web::WebSettings settings;
  settings.page = true;
  web::WebPages pages(
      settings, [&data] { return data; }, endpoint);
  QTimer change;
  int step = 0;
  QObject::connect(&change, &QTimer::timeout, [&] {
    // One machine of one application runs one instance more, then one fewer.
    auto& machine = data.figures.census[step % 50].machines[step % 600];
    const int by = (step / 50) % 2 == 0 ? 1 : -1;
    machine.instances += by;
    data.figures.census[step % 50].networkInstances += by;
    ++step;
    pages.CensusChanged();
  });
  change.start(1000);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char c;
    if (::read(STDIN_FILENO, &c, 1) <= 0) app.quit();
  });
  QTimer::singleShot(std::atoi(argv[3]) * 1000, &app, &QCoreApplication::quit);
  std::printf("listening\n");
  std::fflush(stdout);
  return app.exec();
}
