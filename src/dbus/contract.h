// The service's names on the bus, as the interface files beside this header state them
// (com.orvane.Vendrake.*.xml). The daemon, the client library and the test stand-in take their
// names and signatures from here; tests/dbus checks every one of them against the files, both ways.
#pragma once

namespace vendrake::contract {

struct Method {
  const char* name;
  const char* in;   // signature of the arguments
  const char* out;  // signature of the reply
};

struct Property {
  const char* name;
  const char* type;  // every property of the service is read-only
};

struct Signal {
  const char* name;
  const char* args;
};

inline constexpr const char* kServiceName = "com.orvane.Vendrake";
inline constexpr const char* kRootPath = "/com/orvane/Vendrake";
// Created objects: the prefix, then 1, 2, 3 ..., never reused within a run of the service.
inline constexpr const char* kConnectionPathPrefix = "/com/orvane/Vendrake/Connection/";
inline constexpr const char* kPublicPathPrefix = "/com/orvane/Vendrake/Public/";

// The classes CreateObject makes, by ProgID (letter case ignored) or class identifier.
inline constexpr const char* kConnectionProgId = "Vendrake.Connection";
inline constexpr const char* kPublicProgId = "Vendrake.Public";
inline constexpr const char* kConnectionClassId = "{47E9EDA7-E918-45AA-83B2-BA4736DEC49D}";
inline constexpr const char* kPublicClassId = "{B7F9726A-8CEC-448F-A379-71BD11629F5B}";

// The system's numbered errors: this prefix, then the Number as eight upper-case hex digits. The
// reply's body is (s description, i number, s source).
inline constexpr const char* kErrorPrefix = "com.orvane.Vendrake.Error.E";

// com.orvane.Vendrake.Server, on the root object.
inline constexpr const char* kServerInterface = "com.orvane.Vendrake.Server";
inline constexpr Method kCreateObject{"CreateObject", "s", "o"};

// com.orvane.Vendrake.Public, on the root object (the global object) and on created Public objects.
inline constexpr const char* kPublicInterface = "com.orvane.Vendrake.Public";
inline constexpr Property kGetVersion{"GetVersion", "s"};
inline constexpr Property kIdentify{"Identify", "s"};

// com.orvane.Vendrake.Census, on the root object.
inline constexpr const char* kCensusInterface = "com.orvane.Vendrake.Census";
// (applications, localAddress, running, requestCountdown, counters)
inline constexpr Method kSnapshot{"Snapshot", "", "a(sia(si))sbia{sx}"};
inline constexpr Signal kChanged{"Changed", ""};
// (action, limits of (name, cap or -1, overdraft, refused starts, overdrafts, overdraft seconds))
inline constexpr Method kLimits{"Limits", "", "sa(sibttd)"};
// The starts waiting for a seat at this machine: (application, client's unique bus name, its user
// or -1, place in its application's line from 1, milliseconds waited)
inline constexpr Method kLine{"Line", "", "a(ssiut)"};
// The Prometheus text exposition.
inline constexpr Method kMetrics{"Metrics", "", "s"};
// The link of the census across sites: (state, site, broker, error, milliseconds in the state,
// milliseconds to the next attempt, remote machines, stale ones, milliseconds they stay).
inline constexpr Method kSites{"Sites", "", "ssssxxuux"};
// Settings changed since they were read: (waiting for the network manager's next start, waiting
// for the daemon's next start), by name.
inline constexpr Method kPendingSettings{"PendingSettings", "", "asas"};
// Sites's states. Off: no broker is set, and nothing of the sites runs.
inline constexpr const char* kSitesOff = "off";
inline constexpr const char* kSitesMisconfigured = "misconfigured";
inline constexpr const char* kSitesStopped = "stopped";
inline constexpr const char* kSitesConnecting = "connecting";
inline constexpr const char* kSitesConnected = "connected";
inline constexpr const char* kSitesWaiting = "waiting";
// The seal of the LAN: (mode, keyring file, the key that seals, keys of (id, label, datagrams
// opened), datagrams the seal dropped by reason, the last failure to read the keyring again).
inline constexpr Method kKeyring{"Keyring", "", "sssa(sst)a{st}s"};
// Keyring's modes. Off: no keyring, the plain protocol.
inline constexpr const char* kKeyringOff = "off";
inline constexpr const char* kKeyringSealed = "sealed";
inline constexpr const char* kKeyringMigration = "migration";
// Its drop reasons, in the order the status shows them.
inline constexpr const char* kKeyringDropReasons[] = {"unsealed",    "unknownKey", "unopened",
                                                      "wrongSender", "replayed",   "stale"};
// Limits's action of a start at the cap.
inline constexpr const char* kLimitActionWarn = "warn";
inline constexpr const char* kLimitActionRefuse = "refuse";
inline constexpr const char* kLimitActionQueue = "queue";
// The names of Snapshot's counters, in the order the status window shows them.
inline constexpr const char* kAppReqSent = "appReqSent";
inline constexpr const char* kAppReqAnswered = "appReqAnswered";
inline constexpr const char* kAppInfSent = "appInfSent";
inline constexpr const char* kAppReqReceived = "appReqReceived";
inline constexpr const char* kAppResReceived = "appResReceived";
inline constexpr const char* kAppInfReceived = "appInfReceived";
inline constexpr const char* kCounterNames[] = {kAppReqSent,     kAppReqAnswered, kAppInfSent,
                                                kAppReqReceived, kAppResReceived, kAppInfReceived};

// com.orvane.Vendrake.Connection, on created Connection objects.
inline constexpr const char* kConnectionInterface = "com.orvane.Vendrake.Connection";
inline constexpr Method kInitialize{"Initialize", "s", ""};
inline constexpr Method kStartNetworkValidation{"StartNetworkValidation", "", ""};
// (seconds the start may wait for a seat at a cap, -1: as LIMIT_WAIT_SECONDS says)
inline constexpr Method kStartWaiting{"StartWaiting", "i", ""};
inline constexpr Method kTerminate{"Terminate", "", ""};
// (started at, UTC ms) -> filed as the instance it was
inline constexpr Method kRefile{"Refile", "x", "b"};
// (process id of a child of the caller that the instance stands for)
inline constexpr Method kRunsProcess{"RunsProcess", "u", ""};
inline constexpr Property kLicenseApplicationName{"LicenseApplicationName", "s"};

// com.orvane.Vendrake.Object, on every created object.
inline constexpr const char* kObjectInterface = "com.orvane.Vendrake.Object";
inline constexpr Method kRelease{"Release", "", ""};

// com.orvane.Vendrake.History, on the root object where the service keeps a history.
inline constexpr const char* kHistoryInterface = "com.orvane.Vendrake.History";
// (steps, unseen, caps, overdrafts) of (boundaries, applications, local)
inline constexpr Method kHistoryReport{"Report", "axasb", "a(siidxx)a(xx)a(si)a(sixxi)"};
inline constexpr Method kHistoryInstances{"Instances", "xx", "a(siususxxs)"};
inline constexpr Method kHistoryRunning{"Running", "", "a(siususxxs)"};
// (file, recording, fault)
inline constexpr Method kHistoryStatus{"Status", "", "sbs"};
// (first record, applications)
inline constexpr Method kHistoryExtent{"Extent", "", "xas"};
// A history file that cannot be read; the message says why.
inline constexpr const char* kHistoryUnavailableError = "com.orvane.Vendrake.History.Error.Unavailable";

// The interfaces of the service's own, each written down in "<name>.xml" beside this header.
inline constexpr const char* kInterfaces[] = {kServerInterface,     kPublicInterface, kCensusInterface,
                                              kConnectionInterface, kObjectInterface, kHistoryInterface};

}  // namespace vendrake::contract
