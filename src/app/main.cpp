// vendrake: the census service on the bus.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/options.h"
#include "dbus/contract.h"
#include "history/dbus/history_adaptor.h"
#include "history/dbus/history_feature.h"
#include "history/dbus/history_runtime.h"
#include "host/census_features.h"
#include "host/dbus_names.h"
#include "host/journal_feature.h"
#include "host/refile_window.h"
#include "host/service_host.h"
#include "host/settings_watch.h"
#include "limits/limit_settings.h"
#include "limits/service_limits.h"
#include "metrics/exposition.h"
#include "metrics/metrics_endpoint.h"
#include "metrics/service_metrics.h"
#include "netmgr/datagram_socket.h"
#include "netmgr/network_manager.h"
#include "service/service.h"
#include "sites/site_feature.h"
#include "support/config.h"
#include "support/journal.h"
#include "support/keyed_collection.h"
#include "support/registry.h"
#include "support/trace.h"
#include "web/history_view.h"
#include "web/running_instances.h"
#include "web/web_pages.h"
#include "web/web_settings.h"
#include "window/status_window.h"

namespace {

using vendrake::BusKind;
using vendrake::DaemonOptions;

// How long the service stays up with nothing to do before it ends: long enough for the call that
// made the bus start it, and for a client that ends one instance and starts the next, to find it.
constexpr int kIdleGraceMs = 3000;

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

// The exit code of a service that lost its bus: it ended, but not because anyone asked it to.
constexpr int kBusLostExitCode = 1;

int Fail(const QString& message) {
  std::fprintf(stderr, "vendrake: %s\n", qPrintable(message));
  return 1;
}

// With no display the window lives on Qt's offscreen platform, so a headless server runs too.
void ChooseOffscreenWithoutDisplay() {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

// A registry file named on the command line or in the environment must be readable; the
// installed default may be missing (then every setting takes its default).
bool CheckRegistryFile(const DaemonOptions& options, QString* problem) {
  QString path;
  QString named;
  if (options.registry) {
    path = *options.registry;
    named = QStringLiteral("--registry");
  } else if (!qEnvironmentVariableIsEmpty("VENDRAKE_REGISTRY")) {
    path = qEnvironmentVariable("VENDRAKE_REGISTRY");
    named = QStringLiteral("VENDRAKE_REGISTRY");
  } else {
    return true;
  }
  QFileInfo info(path);
  if (!info.exists()) {
    *problem = QStringLiteral("registry file '%1' (%2) does not exist").arg(path, named);
    return false;
  }
  if (!info.isFile() || !info.isReadable()) {
    *problem = QStringLiteral("registry file '%1' (%2) is not a readable file").arg(path, named);
    return false;
  }
  return true;
}

QDBusConnection ConnectBus(const DaemonOptions& options) {
  switch (options.bus) {
    case BusKind::kSystem:
      return QDBusConnection::systemBus();
    case BusKind::kAddress:
      return QDBusConnection::connectToBus(options.address, QStringLiteral("vendrake"));
    case BusKind::kSession:
      break;
  }
  return QDBusConnection::sessionBus();
}

// What the bus's Keyring tells of the seal of the LAN: the seal as the network manager's last start
// set it up, what each key opened and what the seal dropped.
vendrake::host::KeyringReadout KeyringOf(const vendrake::NetworkManager* network) {
  vendrake::host::KeyringReadout r;
  if (network == nullptr || !network->Seal().On()) return r;
  const vendrake::LanSeal& seal = network->Seal();
  r.mode = seal.Migration() ? vendrake::contract::kKeyringMigration : vendrake::contract::kKeyringSealed;
  r.file = seal.Settings().keyringPath;
  for (const vendrake::LanSeal::KeyFigures& k : seal.Keys())
    r.keys.push_back({vendrake::KeyIdText(k.id), k.label, k.opened});
  if (!r.keys.empty()) r.sealingKey = r.keys.front().id;
  const vendrake::MessageTally& t = network->Tally();
  r.dropped = {t.unsealed, t.unknownKey, t.unopened, t.wrongSender, t.replayed, t.stale};
  r.error = seal.RereadError();
  return r;
}

// The one place where the daemon's features are attached to the service. Each is a member made here
// from the service, which it follows through Service::AddCensusObserver (the census's changes) and
// AddServiceObserver (the service's and the instances' lives) and reads without changing (the sites
// file other sites' machines in the census's remote part, as Service says); one that
// serves an interface on the root object hands it to the bus host (ServiceHost::ServeOnRoot). They
// go before the service.
struct Features : vendrake::ServiceObserver, vendrake::OverdraftHistory, vendrake::CensusObserver {
  Features(vendrake::Service& service, vendrake::host::ServiceHost& host, const QDBusConnection& bus)
      : service(service), sites(service), limits(service), settingsWatch(service), journal(service) {
    // The history, where the registry file names its file; without one nothing of it exists.
    history = vendrake::history::HistoryRuntime::FromSettings(
        [](std::string_view application) { return vendrake::ReadLimitSettings().CapOf(application); });
    if (history) {
      historyFeature = std::make_unique<vendrake::history::HistoryFeature>(service, *history, bus);
      host.ServeOnRoot(
          {QString::fromLatin1(vendrake::contract::kHistoryInterface),
           vendrake::history::HistoryAdaptor::IntrospectionXml(),
           [runtime = history.get()](const QDBusMessage& call) { return runtime->adaptor().Invoke(call); }});
      // Every overdraft is kept in the history too.
      limits.Tracker().SetHistory(this);
    }

    // The caps: checked at every start, read again once a second, and overdrafts whose count has
    // settled end.
    service.AddServiceObserver(this);
    limitsTick.setInterval(1000);
    QObject::connect(&limitsTick, &QTimer::timeout, [this] { limits.Tick(); });
    limitsTick.start();

    // The metrics: Limits and Metrics beside the census on the bus, and the endpoint where
    // METRICS_LISTEN says. The host counts the objects clients hold. Sites, the link of the census
    // across sites, beside them.
    metrics = std::make_unique<vendrake::metrics::ServiceMetrics>(
        service, [&host] { return static_cast<int64_t>(host.ObjectCount()); }, &limits.Tracker());
    if (history) {
      metrics->SetHistory([runtime = history.get()] {
        vendrake::history::HistoryFigures f = runtime->recorder().Figures();
        return vendrake::metrics::HistoryCounts{
            f.rowsTrimmed,    f.instancesNotKept, f.clockSteps,    f.usedBytes,
            f.batches,        f.rowsWritten,      f.writeFailures, runtime->recorder().SecondsSinceBatch(),
            f.filesMovedAside};
      });
    }
    metrics->SetSite([this] {
      vendrake::sites::SiteFeature::Readout link = sites.Status();
      return link.configured ? link.site : std::string();
    });
    metrics->SetSiteLink([this]() -> std::optional<vendrake::metrics::SiteLinkCounts> {
      vendrake::sites::SiteFeature::Readout link = sites.Status();
      if (!link.configured) return std::nullopt;
      vendrake::sites::SiteLink::Tally t = sites.Tally();
      return vendrake::metrics::SiteLinkCounts{link.state,          t.reconnects,      t.taken,
                                               t.malformed,         t.tooLarge,        t.overBound,
                                               link.remoteMachines, link.staleMachines};
    });
    censusFeatures = std::make_unique<vendrake::host::CensusFeatures>(
        bus,
        [this] {
          std::vector<vendrake::LimitFigures> figures = limits.Tracker().Figures();
          return vendrake::host::LimitsReadout{vendrake::host::LimitActionName(limits.Tracker().Settings()),
                                               std::move(figures)};
        },
        [this] {
          return [snapshot = metrics->TakeMetricsSnapshot()] {
            return vendrake::metrics::RenderExposition(snapshot, vendrake::metrics::ProcessSeries::kLeftOut);
          };
        },
        [this] {
          // An idle service shows the link that its next start makes.
          vendrake::sites::SiteFeature::Readout r =
              sites.Status(vendrake::sites::SiteFeature::SettingsFrom::kRegistryFile);
          return vendrake::host::SitesReadout{r.state,
                                              r.site,
                                              r.broker,
                                              r.lastError,
                                              r.sinceMs,
                                              r.retryInMs,
                                              static_cast<uint32_t>(r.remoteMachines),
                                              static_cast<uint32_t>(r.staleMachines),
                                              r.staleForMs};
        },
        [this] {
          return std::make_pair(settingsWatch.ChangedSinceNetworkStart(),
                                settingsWatch.ChangedSinceServiceStart());
        },
        [this] { return KeyringOf(this->service.NetworkIfAny()); });
    censusFeatures->SetLine([this] {
      std::vector<vendrake::host::LineEntry> entries;
      for (const vendrake::WaitingStart& w : limits.Line())
        entries.push_back({w.application, w.client.uniqueName,
                           w.client.uid ? static_cast<int32_t>(*w.client.uid) : -1, w.place,
                           static_cast<uint64_t>(w.waitedMs)});
      return entries;
    });
    host.ServeOnRoot(censusFeatures->Interface());
    std::string problem;
    endpoint = vendrake::metrics::OpenMetricsEndpoint(
        [this] {
          return [snapshot = metrics->TakeMetricsSnapshot()] {
            return vendrake::metrics::RenderExposition(snapshot);
          };
        },
        std::cerr, nullptr, &problem);
    // The trace log opens when the service first starts: what is wrong with the setting is written
    // there then.
    if (!problem.empty()) heldForTrace.push_back(problem);
    OpenWebPages();
  }
  ~Features() override {
    if (pages) service.RemoveCensusObserver(this);
    service.RemoveServiceObserver(this);
  }

  // The census page on the same endpoint, where WEB_PAGE (or a password file) says so.
  void OpenWebPages() {
    std::vector<std::string> problems;
    webSettings = vendrake::web::ReadWebSettings(problems);
    if (webSettings.page || !webSettings.passwordFile.empty()) {
      if (!endpoint) {
        problems.push_back(
            "WEB_PAGE or WEB_PASSWORD_FILE is set, but no HTTP endpoint listens (HTTP_LISTEN); "
            "no census page");
      } else {
        if (webSettings.page && webSettings.showUsers)
          running = std::make_unique<vendrake::web::RunningInstances>(service);
        pages = std::make_unique<vendrake::web::WebPages>(
            webSettings, [this] { return PageNow(); }, *endpoint);
        service.AddCensusObserver(this);
        if (history) {
          pages->SetHistory([this](const std::string& period) {
            vendrake::LimitSettings caps = vendrake::ReadLimitSettings();
            return vendrake::web::BuildHistoryView(
                history->recorder(),
                [&caps](std::string_view application) { return caps.CapOf(application); }, period);
          });
        }
        for (const std::string& line : pages->Problems()) problems.push_back(line);
      }
    }
    for (const std::string& line : problems) {
      std::cerr << "vendrake: " << line << std::endl;
      heldForTrace.push_back(line);
    }
  }
  vendrake::web::PageData PageNow() {
    vendrake::web::PageData data;
    data.figures = metrics->TakeMetricsSnapshot();
    vendrake::sites::SiteFeature::Readout link = sites.Status();
    data.linkState = link.state;
    data.linkError = link.lastError;
    data.showUsers = webSettings.showUsers;
    if (running) data.running = running->Now();
    data.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return data;
  }
  void OnCensusChanged(std::span<const vendrake::CountChange>) override { pages->CensusChanged(); }

  void OnServiceStarted() override {
    for (const std::string& line : heldForTrace) vendrake::TraceWrite(vendrake::level::kError, line);
    heldForTrace.clear();
  }

  // An overdraft as the history keeps it: stamped with the history's time when it begins (the wall
  // clock, but not stepped by a jump alone), and its end dated from there by its length (it ends
  // when the count fell back, a moment before it is seen).
  void OnOverdraftBegan(const vendrake::Overdraft& o) override {
    int64_t now = history->recorder().Now();
    overdraftBegan[vendrake::FoldKey(o.application)] = now;
    history->recorder().OnOverdraft({o.application, o.cap, now, 0, o.peak});
  }
  void OnOverdraftEnded(const vendrake::Overdraft& o) override {
    auto it = overdraftBegan.find(vendrake::FoldKey(o.application));
    if (it == overdraftBegan.end()) return;
    int64_t begin = it->second;
    overdraftBegan.erase(it);
    history->recorder().OnOverdraft({o.application, o.cap, begin,
                                     begin + std::max<int64_t>(1, static_cast<int64_t>(o.seconds * 1000)),
                                     o.peak});
  }

  vendrake::Service& service;
  std::unique_ptr<vendrake::history::HistoryRuntime> history;
  std::unique_ptr<vendrake::history::HistoryFeature> historyFeature;  // before history goes

  // The census across sites: runs only with MQTT_BROKER set.
  vendrake::sites::SiteFeature sites;

  // Caps per application: without a Limits key it lets every start go on and writes nothing.
  vendrake::ServiceLimits limits;
  QTimer limitsTick;
  std::unordered_map<std::string, int64_t> overdraftBegan;  // by folded name, for the history

  // Settings read at the network's or the daemon's start that the file has changed since.
  vendrake::host::SettingsWatch settingsWatch;
  // The service's life in the journal, where it runs under systemd.
  vendrake::host::JournalFeature journal;

  std::unique_ptr<vendrake::metrics::ServiceMetrics> metrics;
  std::unique_ptr<vendrake::host::CensusFeatures> censusFeatures;
  std::unique_ptr<vendrake::metrics::HttpEndpoint> endpoint;
  vendrake::web::WebSettings webSettings;
  std::unique_ptr<vendrake::web::RunningInstances> running;
  std::unique_ptr<vendrake::web::WebPages> pages;  // before the endpoint goes
  std::vector<std::string> heldForTrace;
};

}  // namespace

int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");
  ChooseOffscreenWithoutDisplay();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("vendrake"));
  QApplication::setApplicationVersion(QString::fromStdString(vendrake::VersionString()));
  // Closing the status window hides it; only idleness or a signal ends the service.
  QApplication::setQuitOnLastWindowClosed(false);

  DaemonOptions options = vendrake::ParseDaemonOptions(QApplication::arguments());

  QString problem;
  if (!CheckRegistryFile(options, &problem)) return Fail(problem);
  if (options.registry) vendrake::SetRegistryFile(options.registry->toStdString());

  QDBusConnection bus = ConnectBus(options);
  if (!bus.isConnected()) {
    QString which = options.bus == BusKind::kSystem ? QStringLiteral("the system bus")
                    : options.bus == BusKind::kAddress
                        ? QStringLiteral("the bus at '%1'").arg(options.address)
                        : QStringLiteral("the session bus");
    return Fail(QStringLiteral("cannot connect to %1: %2").arg(which, bus.lastError().message()));
  }

  // The service owns the census, the life list and the network manager, whose window is the status
  // window; the bus host hands it to every Connection it creates.
  vendrake::Service service(vendrake::CreateUdpSocket, [](vendrake::NetworkManager& manager) {
    return vendrake::MakeStatusWindow(manager);
  });
  auto host = std::make_unique<vendrake::host::ServiceHost>(bus, service);
  Features features(service, *host, bus);
  if (!host->Register())
    return Fail(QStringLiteral("cannot serve the object path %1").arg(vendrake::host::kRootPath));
  QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = bus.interface()->registerService(
      vendrake::host::kServiceName, QDBusConnectionInterface::DontQueueService,
      QDBusConnectionInterface::DontAllowReplacement);
  if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
    QString why =
        owned.isValid() ? QStringLiteral("it is taken by another process") : owned.error().message();
    return Fail(QStringLiteral("cannot own the bus name %1: %2").arg(vendrake::host::kServiceName, why));
  }

  // Instances that outlived the service's earlier run are filed again by their client libraries
  // as soon as they hear the new owner: for a while they are taken as the instances they were.
  if (int32_t grace = vendrake::host::ReadRefileGraceSeconds(); grace > 0) {
    const auto now = [](auto clock) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count();
    };
    service.OpenRefileWindow(now(std::chrono::steady_clock::now()) + int64_t{grace} * 1000,
                             now(std::chrono::system_clock::now()));
  }

  vendrake::journal::Write(
      vendrake::journal::kInfo, "daemon-started",
      "vendrake " + vendrake::VersionString() + " owns " + vendrake::contract::kServiceName,
      {{"VERSION", vendrake::VersionString()}});

  // The service ends in order: every object is released as if its client had left, so the last
  // instance stops the network manager and the peers hear the machine's counts go to 0.
  auto stop = [&](int exitCode) {
    host->ReleaseAll();
    QApplication::exit(exitCode);
  };

  // SIGTERM, SIGINT and SIGHUP (the terminal or the session went away) end the service in order.
  // SIGPIPE is ignored: a failed write shows as an error where it happens. SIGUSR1 and SIGUSR2 are
  // ignored: the trace log is opened for every entry, so there is nothing to reopen, and a stray
  // signal must not end the service without a goodbye.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP}) sigaction(stopSignal, &action, nullptr);
  }
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
    char buffer[16];
    while (read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    stop(0);
  });

  // Without its bus no client can reach the service, and no client can end its instances: they
  // would be counted on every peer for ever. The service stops as on SIGTERM and says why.
  QObject::connect(host.get(), &vendrake::host::ServiceHost::BusLost, [&] {
    stop(kBusLostExitCode);
    std::fprintf(stderr, "vendrake: lost the connection to the bus; released every instance and stopped\n");
    vendrake::journal::Write(vendrake::journal::kError, "bus-lost",
                             "Lost the connection to the bus; released every instance and stopped");
  });

  QTimer idle;
  idle.setSingleShot(true);
  idle.setInterval(kIdleGraceMs);
  QObject::connect(&idle, &QTimer::timeout, [&] {
    if (host->IsIdle()) QApplication::quit();
  });
  auto lookAgain = [&] {
    if (options.stay) return;
    if (host->IsIdle()) {
      if (!idle.isActive()) idle.start();
    } else {
      idle.stop();
    }
  };
  QObject::connect(host.get(), &vendrake::host::ServiceHost::StateChanged, lookAgain);
  lookAgain();

  int rc = QApplication::exec();
  // The last instance's end has stopped the network manager; should anything have kept it running,
  // its shut-down answer goes out now all the same.
  if (vendrake::NetworkManager* manager = service.NetworkIfAny(); manager && manager->IsRunning())
    manager->Terminate();
  if (bus.isConnected()) bus.interface()->unregisterService(vendrake::host::kServiceName);
  host.reset();
  vendrake::journal::Write(vendrake::journal::kInfo, "daemon-stopped", "vendrake stopped",
                           {{"EXIT_STATUS", std::to_string(rc)}});
  return rc;
}
