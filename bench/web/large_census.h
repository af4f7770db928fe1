// A census of 1,000 machines x 50 applications as the page sees it, for the page's benchmarks:
// not every machine runs every application, a tenth of the applications are capped.
#pragma once

#include <string>

#include "web/page_data.h"

namespace vendrake::web {

inline constexpr int kLargeApplications = 50;
inline constexpr int kLargeMachines = 1000;

inline PageData LargeCensus() {
  PageData data;
  data.figures.version = "3.61.02";
  data.figures.networkManagerRunning = true;
  for (int a = 0; a < kLargeApplications; ++a) {
    metrics::ApplicationInstances app;
    app.application = "Application " + std::to_string(a);
    for (int m = 0; m < kLargeMachines; ++m) {
      if ((m + a) % 3 == 0) continue;  // not every machine runs every application
      app.machines.push_back(
          {"10.77." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1), m % 4 + 1});
      app.networkInstances += m % 4 + 1;
    }
    data.figures.census.push_back(std::move(app));
    if (a % 5 == 0) data.figures.limits.push_back({"Application " + std::to_string(a), 2000, false, 0, 0, 0});
  }
  data.nowMs = 1'800'000'000'000;
  return data;
}

}  // namespace vendrake::web
