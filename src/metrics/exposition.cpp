/*
 * Turns a metrics snapshot into Prometheus text exposition. Families builds the list of
 * prometheus-cpp MetricFamily values in a fixed order. Add appends one series and fills the
 * counter or gauge field according to the family's type. RenderExposition passes the list to the
 * library's TextSerializer. Census names, machine keys, sites and the version pass through
 * LabelText, which keeps valid UTF-8 and otherwise reads the bytes as Latin-1. Families left
 * without a series are removed before serializing, so the history, site-link and waiting-line
 * sections appear only when the snapshot carries their figures.
 */
#include "metrics/exposition.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>
#include <unordered_set>
#include <utility>

namespace vendrake::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A strict UTF-8 check: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s) {
  // Walks the string one sequence at a time. Bytes below 0x80 are single ASCII characters;
  // anything else must be a lead byte followed by continuation bytes.
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t cp;
    // The lead byte fixes the sequence length and seeds the code point with its payload bits. The
    // range starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80. It ends at
    // 0xF4 because higher lead bytes exceed U+10FFFF. Bare continuation bytes (0x80–0xBF) and
    // 0xF5–0xFF fall to the else branch and fail.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails instead of reading past it.
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      // Each continuation byte must have the form 10xxxxxx and adds six bits. For example, E0 A0
      // 80 builds 0x0 → 0x20 → 0x800.
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects encodings that are valid in shape but not in value. E0 80 80 decodes to 0, which is
    // below 0x800, so it is overlong. ED A0 80 decodes to 0xD800, a surrogate. F4 90 80 80 decodes
    // to 0x110000, above the Unicode ceiling. Two-byte overlongs were already excluded by the 0xC2
    // lower bound.
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += length;
  }
  return true;
}

// An empty family with its name, help and type; series are appended later by Add or, for the
// histogram, directly.
MetricFamily Family(std::string name, std::string help, MetricType type) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

// Histogram families do not go through here; their ClientMetric is filled by hand in Families.
// Counter and gauge values both come in as double, so 64-bit counts are cast at each call.
void Add(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric& metric = family.metric.emplace_back();
  metric.label = std::move(labels);
  if (family.type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
}

// The label for an application name, made valid UTF-8 by LabelText like every other census text.
ClientMetric::Label Application(std::string_view name) { return {"application", LabelText(name)}; }

// One series per message kind, named by the message's tag as peers and the trace log name it.
void AddKinds(MetricFamily& family, const MessageCounts& counts) {
  // Always exactly five series, in this order, whatever their values, including zero.
  Add(family, static_cast<double>(counts.appReq), {{"kind", "APP_REQ"}});
  Add(family, static_cast<double>(counts.appRes), {{"kind", "APP_RES"}});
  Add(family, static_cast<double>(counts.appInf), {{"kind", "APP_INF"}});
  Add(family, static_cast<double>(counts.appReqSummary), {{"kind", "APP_REQ_SUMMARY"}});
  Add(family, static_cast<double>(counts.appResSummary), {{"kind", "APP_RES_SUMMARY"}});
}

// Seven reasons always get a series, zero included.
void AddReasons(MetricFamily& family, const DropCounts& counts) {
  Add(family, static_cast<double>(counts.malformed), {{"reason", "malformed"}});
  Add(family, static_cast<double>(counts.tooLong), {{"reason", "too_long"}});
  Add(family, static_cast<double>(counts.own), {{"reason", "own"}});
  Add(family, static_cast<double>(counts.wrongInterface), {{"reason", "wrong_interface"}});
  Add(family, static_cast<double>(counts.receiveError), {{"reason", "receive_error"}});
  Add(family, static_cast<double>(counts.notAllowed), {{"reason", "not_allowed"}});
  Add(family, static_cast<double>(counts.implausible), {{"reason", "implausible_count"}});
  // The six seal-related reasons appear only when the drop counts are marked sealed. An unsealed
  // setup therefore shows seven series rather than thirteen series with six permanent zeros.
  if (!counts.sealed) return;
  Add(family, static_cast<double>(counts.unsealed), {{"reason", "unsealed"}});
  Add(family, static_cast<double>(counts.unknownKey), {{"reason", "unknown_key"}});
  Add(family, static_cast<double>(counts.unopened), {{"reason", "unopened"}});
  Add(family, static_cast<double>(counts.wrongSender), {{"reason", "wrong_sender"}});
  Add(family, static_cast<double>(counts.replayed), {{"reason", "replayed"}});
  Add(family, static_cast<double>(counts.stale), {{"reason", "stale"}});
}

std::vector<MetricFamily> Families(const MetricsSnapshot& s, ProcessSeries process) {
  std::vector<MetricFamily> families;

  // A single series of value 1 whose only information is the version label.
  MetricFamily build = Family("vendrake_build_info", "The service's version; always 1.", MetricType::Gauge);
  Add(build, 1, {{"version", LabelText(s.version)}});
  families.push_back(std::move(build));

  // The process families come right after the build info. Start time is pushed at once, and the
  // other three are pushed together at the end of the block.
  if (process == ProcessSeries::kIncluded) {
    MetricFamily start =
        Family("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
               MetricType::Gauge);
    Add(start, s.processStartTimeSeconds);
    families.push_back(std::move(start));
    MetricFamily resident =
        Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge);
    Add(resident, s.process.residentBytes);
    MetricFamily cpu = Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              MetricType::Counter);
    Add(cpu, s.process.cpuSeconds);
    MetricFamily fds = Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
    Add(fds, s.process.openFds);
    // Moves each family through a pointer so the three are pushed in the fixed order resident,
    // cpu, fds.
    for (MetricFamily* family : {&resident, &cpu, &fds}) families.push_back(std::move(*family));
  }

  MetricFamily running =
      Family("vendrake_network_manager_running",
             "1 while the network manager takes part in the census exchange, else 0.", MetricType::Gauge);
  Add(running, s.networkManagerRunning ? 1 : 0);
  families.push_back(std::move(running));

  MetricFamily countdown =
      Family("vendrake_request_countdown_seconds",
             "Seconds until this machine requests every peer's counts again.", MetricType::Gauge);
  Add(countdown, s.requestCountdownSeconds);
  families.push_back(std::move(countdown));

  MetricFamily clients =
      Family("vendrake_clients", "Objects that clients have created over D-Bus and not released.",
             MetricType::Gauge);
  Add(clients, static_cast<double>(s.clients));
  families.push_back(std::move(clients));

  MetricFamily instances =
      Family("vendrake_instances", "Running instances per application and machine, as the census holds them.",
             MetricType::Gauge);
  MetricFamily network = Family(
      "vendrake_network_instances",
      "Running instances per application on the whole network, as the census holds them.", MetricType::Gauge);
  std::unordered_set<std::string_view> machines;
  for (const ApplicationInstances& app : s.census) {
    std::string label = LabelText(app.application);
    for (const MachineInstances& m : app.machines) {
      machines.insert(m.machine);
      // A machine of another site is keyed "site/address"; the series carries the two apart, and
      // where the census spans sites the LAN's machines carry this machine's own site.
      std::string_view site = s.site;
      std::string_view address = m.machine;
      if (size_t slash = address.find('/'); slash != std::string_view::npos) {
        site = address.substr(0, slash);
        address.remove_prefix(slash + 1);
      }
      std::vector<ClientMetric::Label> labels{{"application", label}, {"machine", LabelText(address)}};
      // With no site for this machine and no prefix on the key, the series has only application
      // and machine labels.
      if (!site.empty()) labels.push_back({"site", LabelText(site)});
      Add(instances, m.instances, std::move(labels));
    }
    // The label is moved only after the inner loop, which still copies it into every machine
    // series.
    Add(network, app.networkInstances, {{"application", std::move(label)}});
  }
  MetricFamily lost =
      Family("vendrake_machine_lost_timestamp_seconds",
             "When a request cycle dropped the machine without its goodbye, kept for 15 minutes.",
             MetricType::Gauge);
  for (const LostMachine& m : s.lostMachines) {
    std::vector<ClientMetric::Label> labels{{"machine", LabelText(m.machine)}};
    // Lost machines carry no prefix parsing; they always take this machine's site when it has one.
    if (!s.site.empty()) labels.push_back({"site", LabelText(s.site)});
    Add(lost, m.lostAtSeconds, std::move(labels));
  }
  families.push_back(std::move(lost));
  // Computed after the census loop because the set is filled there. It is pushed before the
  // instance families, which fixes their order in the text.
  MetricFamily machineCount = Family("vendrake_machines", "Machines in the census.", MetricType::Gauge);
  Add(machineCount, static_cast<double>(machines.size()));
  families.push_back(std::move(machineCount));
  families.push_back(std::move(instances));
  families.push_back(std::move(network));

  MetricFamily local =
      Family("vendrake_local_instances",
             "Instances filed at this machine per application, known for certain.", MetricType::Gauge);
  for (const LocalInstances& app : s.local) Add(local, app.instances, {Application(app.application)});
  families.push_back(std::move(local));

  MetricFamily sent =
      Family("vendrake_messages_sent_total", "Census messages sent, by kind.", MetricType::Counter);
  AddKinds(sent, s.sent);
  families.push_back(std::move(sent));
  MetricFamily received = Family("vendrake_messages_received_total",
                                 "Census messages received and applied, by kind.", MetricType::Counter);
  AddKinds(received, s.received);
  families.push_back(std::move(received));
  MetricFamily dropped = Family("vendrake_datagrams_dropped_total",
                                "Datagrams received and not applied, by reason.", MetricType::Counter);
  AddReasons(dropped, s.dropped);
  families.push_back(std::move(dropped));
  MetricFamily opened = Family("vendrake_keyring_opened_total",
                               "Sealed datagrams opened, by key of the LAN's keyring.", MetricType::Counter);
  // The key identifier is used as the label value as it stands, without LabelText.
  for (const KeyOpened& k : s.keyring) Add(opened, static_cast<double>(k.opened), {{"key", k.keyId}});
  families.push_back(std::move(opened));

  MetricFamily limit = Family(
      "vendrake_limit", "The cap on running instances per application on the network.", MetricType::Gauge);
  MetricFamily overdraft =
      Family("vendrake_overdraft", "1 while the census shows the application above its cap, else 0.",
             MetricType::Gauge);
  MetricFamily refused = Family("vendrake_refused_starts_total", "Starts refused at the cap on this machine.",
                                MetricType::Counter);
  MetricFamily overdrafts =
      Family("vendrake_overdrafts_total", "Times the census showed the application above its cap.",
             MetricType::Counter);
  MetricFamily overdraftSeconds =
      Family("vendrake_overdraft_seconds_total", "Seconds the census showed the application above its cap.",
             MetricType::Counter);
  for (const LimitFigures& f : s.limits) {
    // The limit series exists only for applications that have a cap. The other four families get a
    // series for every entry of s.limits.
    if (f.cap) Add(limit, *f.cap, {Application(f.application)});
    Add(overdraft, f.overdraft ? 1 : 0, {Application(f.application)});
    Add(refused, static_cast<double>(f.refusedStarts), {Application(f.application)});
    Add(overdrafts, static_cast<double>(f.overdrafts), {Application(f.application)});
    Add(overdraftSeconds, f.overdraftSeconds, {Application(f.application)});
  }
  for (MetricFamily* family : {&limit, &overdraft, &refused, &overdrafts, &overdraftSeconds})
    families.push_back(std::move(*family));

  // The line at the cap: only where the action is queue or starts have waited in this run.
  MetricFamily waiting = Family(
      "vendrake_waiting", "Starts waiting for a seat at the cap in this machine's line.", MetricType::Gauge);
  MetricFamily waits =
      Family("vendrake_wait_seconds", "How long starts waited for a seat at the cap, by wait that ended.",
             MetricType::Histogram);
  MetricFamily byReason =
      Family("vendrake_refused_starts_by_reason_total",
             "Starts refused at the cap on this machine, by why: at once (cap), a wait that ran "
             "out (timeout), the seat keeper out of reach (unreachable).",
             MetricType::Counter);
  // Applications without a waiting line contribute nothing to these three families. A snapshot in
  // which none has a line therefore yields none of them.
  for (const LimitFigures& f : s.limits) {
    if (!f.line) continue;
    Add(waiting, f.waiting, {Application(f.application)});
    // The histogram is built directly because Add handles only counters and gauges.
    ClientMetric& h = waits.metric.emplace_back();
    h.label = {Application(f.application)};
    h.histogram.sample_count = f.waitsEnded;
    h.histogram.sample_sum = f.waitSecondsSum;
    // Pairs each count with its upper bound, which the serializer writes as a bucket line with
    // that bound. The loop stops at the shorter of the two arrays. So with four bounds but three
    // counts, only three finite buckets are written.
    for (size_t i = 0; i < std::size(kWaitBuckets) && i < f.waitBuckets.size(); ++i)
      h.histogram.bucket.push_back({f.waitBuckets[i], kWaitBuckets[i]});
    // The +Inf bucket must equal the sample count, so it takes waitsEnded: every ended wait falls
    // under an infinite bound.
    h.histogram.bucket.push_back({f.waitsEnded, std::numeric_limits<double>::infinity()});
    // The three reasons are always written for an application with a line, zero or not.
    Add(byReason, static_cast<double>(f.refusedAtCap), {Application(f.application), {"reason", "cap"}});
    Add(byReason, static_cast<double>(f.refusedTimedOut),
        {Application(f.application), {"reason", "timeout"}});
    Add(byReason, static_cast<double>(f.refusedUnreachable),
        {Application(f.application), {"reason", "unreachable"}});
  }
  // Keeps the families in this order and skips empty ones. The erase at the end would drop them
  // anyway.
  for (MetricFamily* family : {&waiting, &waits, &byReason})
    if (!family->metric.empty()) families.push_back(std::move(*family));

  // The history figures appear only when the snapshot holds them; otherwise none of these nine
  // families exist.
  if (s.history) {
    MetricFamily trimmed =
        Family("vendrake_history_rows_trimmed_total",
               "Rows removed from the usage history, oldest first, to keep its file within its bound.",
               MetricType::Counter);
    Add(trimmed, static_cast<double>(s.history->rowsTrimmed));
    MetricFamily notKept = Family("vendrake_history_instances_not_kept_total",
                                  "Instances the usage history left out, past their user's bound per hour.",
                                  MetricType::Counter);
    Add(notKept, static_cast<double>(s.history->instancesNotKept));
    MetricFamily steps =
        Family("vendrake_history_clock_steps_total",
               "Steps of the wall clock that the usage history did not follow at once.", MetricType::Counter);
    Add(steps, static_cast<double>(s.history->clockSteps));
    MetricFamily bytes =
        Family("vendrake_history_bytes",
               "What the usage history's file holds, in bytes, its free pages left out.", MetricType::Gauge);
    Add(bytes, static_cast<double>(s.history->fileBytes));
    for (MetricFamily* family : {&trimmed, &notKept, &steps, &bytes}) families.push_back(std::move(*family));

    MetricFamily batches = Family("vendrake_history_batches_total",
                                  "Transactions written to the usage history's file.", MetricType::Counter);
    Add(batches, static_cast<double>(s.history->batchesWritten));
    MetricFamily rows =
        Family("vendrake_history_rows_written_total",
               "Counts, instances and overdrafts written to the usage history's file.", MetricType::Counter);
    Add(rows, static_cast<double>(s.history->rowsWritten));
    MetricFamily failures =
        Family("vendrake_history_write_failures_total",
               "Opens and writes of the usage history's file that failed; a retry that fails counts again.",
               MetricType::Counter);
    Add(failures, static_cast<double>(s.history->writeFailures));
    MetricFamily since = Family("vendrake_history_seconds_since_batch",
                                "Seconds since the usage history last wrote a transaction (before the first, "
                                "since the service started).",
                                MetricType::Gauge);
    Add(since, s.history->secondsSinceBatch);
    MetricFamily movedAside =
        Family("vendrake_history_files_moved_aside_total",
               "Corrupt usage history files renamed aside for a new one.", MetricType::Counter);
    Add(movedAside, static_cast<double>(s.history->filesMovedAside));
    for (MetricFamily* family : {&batches, &rows, &failures, &since, &movedAside})
      families.push_back(std::move(*family));
  }

  // The site-link families appear only while the snapshot has link counts.
  if (s.siteLink) {
    const SiteLinkCounts& link = *s.siteLink;
    // One series per state, 1 for the state the link is in, so that a query or an alert names it.
    MetricFamily state =
        Family("vendrake_site_link_state",
               "1 for the state the link to the sites' broker is in, 0 for the others.", MetricType::Gauge);
    // Each of the five listed states always gets a series, valued 1 only when it matches the
    // link's state.
    for (const char* name : {"stopped", "connecting", "connected", "waiting", "misconfigured"})
      Add(state, link.state == name ? 1 : 0, {{"state", name}});
    MetricFamily reconnects =
        Family("vendrake_site_reconnects_total",
               "Connections to the sites' broker made again after a link's first one.", MetricType::Counter);
    Add(reconnects, static_cast<double>(link.reconnects));
    MetricFamily taken = Family("vendrake_site_messages_taken_total",
                                "Messages of other sites' machines taken from the broker into the census.",
                                MetricType::Counter);
    Add(taken, static_cast<double>(link.taken));
    MetricFamily dropped = Family("vendrake_site_messages_dropped_total",
                                  "Messages from the sites' broker dropped, by reason.", MetricType::Counter);
    // Three fixed drop reasons, separate from the datagram drop family above.
    Add(dropped, static_cast<double>(link.malformed), {{"reason", "malformed"}});
    Add(dropped, static_cast<double>(link.tooLarge), {{"reason", "too_large"}});
    Add(dropped, static_cast<double>(link.overBound), {{"reason", "over_bound"}});
    MetricFamily remote =
        Family("vendrake_site_remote_machines", "Machines of other sites in the census.", MetricType::Gauge);
    Add(remote, static_cast<double>(link.remoteMachines));
    MetricFamily stale =
        Family("vendrake_site_stale_machines",
               "Machines of other sites kept, unconfirmed, while the broker cannot be reached or resends.",
               MetricType::Gauge);
    Add(stale, static_cast<double>(link.staleMachines));
    for (MetricFamily* family : {&state, &reconnects, &taken, &dropped, &remote, &stale})
      families.push_back(std::move(*family));
  }

  // A family without a series says nothing; leaving it out keeps the text short.
  std::erase_if(families, [](const MetricFamily& f) { return f.metric.empty(); });
  return families;
}

}  // namespace

// Valid UTF-8 is returned unchanged. Otherwise the whole string is re-read byte by byte, so even
// its well-formed multibyte sequences become Latin-1 characters.
std::string LabelText(std::string_view bytes) {
  if (IsUtf8(bytes)) return std::string(bytes);
  std::string text;
  // Each byte expands to at most two, so twice the input size is always enough.
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      text.push_back(c);
    } else {
      // A byte at or above 0x80 becomes the two-byte UTF-8 form of the same Latin-1 code point.
      // For example, 0xE9 gives 0xC0|3 = C3 and 0x80|0x29 = A9, that is U+00E9.
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

// Builds the families afresh for each call and serializes them in the order Families produced.
std::string RenderExposition(const MetricsSnapshot& snapshot, ProcessSeries process) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Families(snapshot, process));
  // Takes the string out of the stream by moving instead of copying its buffer.
  return std::move(out).str();
}

}  // namespace vendrake::metrics
