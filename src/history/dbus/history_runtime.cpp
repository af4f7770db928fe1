/*
 * Owns what keeping a history needs: the recorder, the adaptor built on it, and a timer that ticks
 * the recorder. FromSettings builds the options from the settings, or nothing when no file is
 * named. Notices the recorder gives go to standard error and to the trace log, or are held until
 * OnServiceStarted once the log is open.
 */
#include "history/dbus/history_runtime.h"

#include <cstdio>

#include "history/history_settings.h"
#include "support/trace.h"

namespace vendrake::history {

std::unique_ptr<HistoryRuntime> HistoryRuntime::FromSettings(HistoryAdaptor::CapOf capOf) {
  RecorderOptions options;
  options.file = HistoryFileSetting();
  if (options.file.empty()) return nullptr;
  options.bounds = HistoryBoundsSetting();
  // The store gets the readers' group from the bounds settings.
  options.store.readersGroup = options.bounds.readersGroup;
  return std::make_unique<HistoryRuntime>(std::move(options), std::move(capOf));
}

HistoryRuntime::HistoryRuntime(RecorderOptions options, HistoryAdaptor::CapOf capOf, QObject* parent)
    : QObject(parent), recorder_(WithNotices(std::move(options))), adaptor_(recorder_, std::move(capOf)) {
  // The recorder owns no timer: this one hands it the time once a batch may be due.
  tick_.setInterval(static_cast<int>(HistoryRecorder::kBatchMs));
  connect(&tick_, &QTimer::timeout, this, [this] { recorder_.Tick(); });
  tick_.start();
}

RecorderOptions HistoryRuntime::WithNotices(RecorderOptions options) {
  // A notify already in the options is kept; the lambda's this is safe because the runtime owns
  // the recorder.
  if (!options.notify) options.notify = [this](const std::string& text) { Say(text); };
  return options;
}

void HistoryRuntime::Say(const std::string& text) {
  std::fprintf(stderr, "vendrake: %s\n", text.c_str());
  std::fflush(stderr);
  if (TraceIsOpen()) {
    TraceWrite(level::kError, text);
  } else {
    heldForTrace_.push_back(text);
  }
}

void HistoryRuntime::OnServiceStarted() {
  // Held notices are written before the recorder is told, so they precede anything it says on
  // starting.
  for (const std::string& text : heldForTrace_) TraceWrite(level::kError, text);
  heldForTrace_.clear();
  recorder_.OnServiceStarted();
}

}  // namespace vendrake::history
