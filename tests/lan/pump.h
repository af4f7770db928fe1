// Runs the Qt event loop until a condition holds: how tests wait for datagrams to come in.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace vendrake::lan {

// Serves the event loop until done() or the deadline; returns done(). The deadline only bounds a
// failing run: a passing one ends as soon as the datagrams are in.
template <typename Done>
bool PumpUntil(Done done, int deadlineMs = 5000) {
  QDeadlineTimer deadline(deadlineMs);
  QTimer wake;  // so that a wait for more events returns to check the deadline
  wake.start(20);
  bool finished = done();
  while (!finished && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    finished = done();
  }
  return finished;
}

// Serves whatever is pending now, without waiting.
inline void PumpPending() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace vendrake::lan
