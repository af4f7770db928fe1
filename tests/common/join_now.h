// A network manager's start as a test waits for it: served by the event loop until it has ended,
// as the D-Bus host waits for it before answering a client; what it ended with is raised.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <stdexcept>

#include "netmgr/network_manager.h"

namespace vendrake {

// Runs the event loop until done is called (30 s at most: a start never waits that long) and
// returns right after the event that called it, as a client's wait for its reply ends; raises
// what the start ended with.
template <class Begin>
void ServeUntilEnded(Begin begin) {
  std::optional<std::exception_ptr> ended;
  QEventLoop loop;
  begin([&](std::exception_ptr failed) {
    ended = failed;
    loop.quit();
  });
  QDeadlineTimer deadline(30000);
  // A loop told to quit by the application returns at once; the wait goes on with single passes.
  while (!ended && !deadline.hasExpired()) {
    if (loop.exec() != 0 || !ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  if (!ended) throw std::runtime_error("the start did not end within 30 s");
  if (*ended) std::rethrow_exception(*ended);
}

inline void JoinNow(NetworkManager& manager) {
  ServeUntilEnded([&](NetworkManager::StartDone done) { manager.Initialize(std::move(done)); });
}

}  // namespace vendrake
