// What the daemon needs to keep a history: the recorder on the file that the registry names, its
// tick once a second from a Qt timer, the D-Bus interface, and who a client is. The daemon makes
// one when HistoryFile is set, subscribes the recorder to the census's change events, hands the
// adaptor the History calls of the root object, and tells the recorder of each instance and of
// the service's starts and stops.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "history/dbus/history_adaptor.h"
#include "history/history_recorder.h"

namespace vendrake::history {

class HistoryRuntime : public QObject {
  Q_OBJECT

 public:
  // None when HistoryFile is missing or empty: the service keeps no history.
  static std::unique_ptr<HistoryRuntime> FromSettings(HistoryAdaptor::CapOf capOf = {});

  // Without a notify of its own, what the recorder says goes to standard error at once and into
  // the trace log at level 1; said before the trace log is open (the service opens it at its
  // first start), it goes into the log when the service starts.
  HistoryRuntime(RecorderOptions options, HistoryAdaptor::CapOf capOf, QObject* parent = nullptr);

  // The service has started; the recorder hears of it after the notices held for the trace log
  // are written.
  void OnServiceStarted();

  HistoryRecorder& recorder() { return recorder_; }
  HistoryAdaptor& adaptor() { return adaptor_; }
  const QTimer& timer() const { return tick_; }

 private:
  RecorderOptions WithNotices(RecorderOptions options);
  void Say(const std::string& text);

  // Before recorder_: the recorder may speak while it is made.
  std::vector<std::string> heldForTrace_;
  HistoryRecorder recorder_;
  HistoryAdaptor adaptor_;
  QTimer tick_;
};

}  // namespace vendrake::history
