/*
 * Tests for RenderExposition, which turns a MetricsSnapshot into Prometheus text-format lines, for
 * LabelText, which recodes label values, and for ReadProcessFigures, which reads this process's
 * own figures. Sample builds one filled-in snapshot that most tests copy and then change, and
 * Samples drops comment and blank lines so that expectations compare only sample lines. The tests
 * check series names and labels, that the history, site link, lost-machine and process series
 * appear only when their part of the snapshot is set, and that site labels follow the snapshot's
 * own site. The PromtoolCheck fixture writes the text to a temporary file and runs promtool on it
 * through the shell.
 */
#include "metrics/exposition.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vendrake::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

MetricsSnapshot Sample() {
  MetricsSnapshot s;
  s.version = "3.61.02";
  s.processStartTimeSeconds = 1700000000.5;
  s.networkManagerRunning = true;
  s.requestCountdownSeconds = 37;
  s.clients = 4;
  s.census = {{"Editor", 3, {{"10.77.74.1", 1}, {"10.77.74.3", 2}}}, {"Calc", 1, {{"10.77.74.3", 1}}}};
  s.local = {{"Editor", 1}};
  // The sent, received and dropped counts go by position, one per message kind or drop reason.
  // Most expected lines pick values that occur once: received has its only 1 in fifth place, for
  // APP_RES_SUMMARY, and dropped has its only 9 in third place, for own.
  s.sent = {1, 3, 3, 1, 0};
  s.received = {3, 5, 5, 0, 1};
  s.dropped = {2, 1, 9, 0, 0, 4, 3};
  LimitFigures editor;
  editor.application = "Editor";
  editor.cap = 2;
  editor.overdraft = true;
  editor.overdrafts = 1;
  editor.overdraftSeconds = 12.5;
  // Paint has no cap set, so the test expects its refused_starts series but no vendrake_limit
  // series for it.
  LimitFigures paint;  // counters left from a cap that was removed
  paint.application = "Paint";
  paint.refusedStarts = 4;
  s.limits = {editor, paint};
  return s;
}

// Lines of the text that are samples, not comments.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

TEST(Exposition, ShowsTheCensusCountersAndLimitsAsSeries) {
  std::vector<std::string> samples = Samples(RenderExposition(Sample()));
  EXPECT_THAT(samples, ::testing::IsSupersetOf({
                           "vendrake_build_info{version=\"3.61.02\"} 1",
                           "vendrake_network_manager_running 1",
                           "vendrake_request_countdown_seconds 37",
                           "vendrake_clients 4",
                           "vendrake_machines 2",
                           "vendrake_instances{application=\"Editor\",machine=\"10.77.74.1\"} 1",
                           "vendrake_instances{application=\"Editor\",machine=\"10.77.74.3\"} 2",
                           "vendrake_instances{application=\"Calc\",machine=\"10.77.74.3\"} 1",
                           "vendrake_network_instances{application=\"Editor\"} 3",
                           "vendrake_network_instances{application=\"Calc\"} 1",
                           "vendrake_local_instances{application=\"Editor\"} 1",
                           "vendrake_messages_sent_total{kind=\"APP_RES\"} 3",
                           "vendrake_messages_received_total{kind=\"APP_RES_SUMMARY\"} 1",
                           "vendrake_datagrams_dropped_total{reason=\"own\"} 9",
                           "vendrake_datagrams_dropped_total{reason=\"wrong_interface\"} 0",
                           "vendrake_datagrams_dropped_total{reason=\"not_allowed\"} 4",
                           "vendrake_datagrams_dropped_total{reason=\"implausible_count\"} 3",
                           "vendrake_limit{application=\"Editor\"} 2",
                           "vendrake_overdraft{application=\"Editor\"} 1",
                           "vendrake_overdrafts_total{application=\"Editor\"} 1",
                           "vendrake_overdraft_seconds_total{application=\"Editor\"} 12.5",
                           "vendrake_refused_starts_total{application=\"Paint\"} 4",
                       }));
  // A limit series is written only where a cap is set, so Paint's leftover counters must not bring
  // back a limit line.
  EXPECT_THAT(samples, Not(::testing::Contains(HasSubstr("vendrake_limit{application=\"Paint\"}"))));
  // StartsWith lets the line carry more after the value. The prefix still requires the fractional
  // start time to be printed in full, not in exponent form.
  EXPECT_THAT(samples, ::testing::Contains(::testing::StartsWith("process_start_time_seconds 1700000000.5")));
}

TEST(Exposition, WhereTheCensusSpansSitesEveryMachineCarriesItsSite) {
  MetricsSnapshot s = Sample();
  s.census[0].machines.push_back({"B/10.77.74.1", 4});  // another site reusing a LAN address
  // Without a site of its own the LAN's machines carry no site label.
  EXPECT_THAT(Samples(RenderExposition(s)),
              ::testing::IsSupersetOf({
                  "vendrake_instances{application=\"Editor\",machine=\"10.77.74.1\"} 1",
                  "vendrake_instances{application=\"Editor\",machine=\"10.77.74.1\",site=\"B\"} 4",
                  "vendrake_machines 3",
              }));
  // Once the snapshot has a site of its own, every local machine carries site="A" as well, and the
  // other site's machine keeps "B".
  s.site = "A";
  EXPECT_THAT(Samples(RenderExposition(s)),
              ::testing::IsSupersetOf({
                  "vendrake_instances{application=\"Editor\",machine=\"10.77.74.1\",site=\"A\"} 1",
                  "vendrake_instances{application=\"Calc\",machine=\"10.77.74.3\",site=\"A\"} 1",
                  "vendrake_instances{application=\"Editor\",machine=\"10.77.74.1\",site=\"B\"} 4",
              }));
}

TEST(Exposition, TheTextForATextfileCollectorLeavesOutOnlyTheProcessSeries) {
  const std::string full = RenderExposition(Sample());
  const std::string textfile = RenderExposition(Sample(), ProcessSeries::kLeftOut);
  EXPECT_THAT(full, HasSubstr("process_start_time_seconds 1700000000.5\n"));
  EXPECT_THAT(textfile, Not(HasSubstr("process_start_time")));
  // Everything else is the same, line for line.
  std::vector<std::string> rest;
  // rfind with position 0 matches only at the start, so this keeps every sample line that does not
  // begin with "process_".
  for (const std::string& line : Samples(full))
    if (line.rfind("process_", 0) != 0) rest.push_back(line);
  EXPECT_EQ(Samples(textfile), rest);
}

TEST(Exposition, TheHistorysFiguresAreShownOnlyWhereTheServiceKeepsOne) {
  MetricsSnapshot s = Sample();
  EXPECT_THAT(RenderExposition(s), Not(HasSubstr("vendrake_history")));
  // The HistoryCounts fields are positional, in the same order as the expected lines below; for
  // example, 61.5 is seconds_since_batch.
  s.history = HistoryCounts{1843012, 9001, 2, 943718400, 5120, 80211, 3, 61.5, 1};
  EXPECT_THAT(Samples(RenderExposition(s)), ::testing::IsSupersetOf({
                                                "vendrake_history_rows_trimmed_total 1843012",
                                                "vendrake_history_instances_not_kept_total 9001",
                                                "vendrake_history_clock_steps_total 2",
                                                "vendrake_history_bytes 943718400",
                                                "vendrake_history_batches_total 5120",
                                                "vendrake_history_rows_written_total 80211",
                                                "vendrake_history_write_failures_total 3",
                                                "vendrake_history_seconds_since_batch 61.5",
                                                "vendrake_history_files_moved_aside_total 1",
                                            }));
}

TEST(Exposition, TheSiteLinkIsShownOnlyWhereABrokerIsSetWithItsStateByName) {
  MetricsSnapshot s = Sample();
  EXPECT_THAT(RenderExposition(s), Not(HasSubstr("vendrake_site_")));
  // The state is given by name. It is rendered as one series per known state, with 1 only on the
  // named state, here waiting, and 0 on each of the other four.
  s.siteLink = SiteLinkCounts{"waiting", 2, 811, 5, 1, 7, 40, 38};
  EXPECT_THAT(Samples(RenderExposition(s)),
              ::testing::IsSupersetOf({
                  "vendrake_site_link_state{state=\"stopped\"} 0",
                  "vendrake_site_link_state{state=\"connecting\"} 0",
                  "vendrake_site_link_state{state=\"connected\"} 0",
                  "vendrake_site_link_state{state=\"waiting\"} 1",
                  "vendrake_site_link_state{state=\"misconfigured\"} 0",
                  "vendrake_site_reconnects_total 2",
                  "vendrake_site_messages_taken_total 811",
                  "vendrake_site_messages_dropped_total{reason=\"malformed\"} 5",
                  "vendrake_site_messages_dropped_total{reason=\"too_large\"} 1",
                  "vendrake_site_messages_dropped_total{reason=\"over_bound\"} 7",
                  "vendrake_site_remote_machines 40",
                  "vendrake_site_stale_machines 38",
              }));
}

TEST(Exposition, AMachineLostWithoutItsGoodbyeHasASeriesWithItsSite) {
  MetricsSnapshot s = Sample();
  EXPECT_THAT(RenderExposition(s), Not(HasSubstr("vendrake_machine_lost")));
  // The lost time is a double; the label set gains site only after s.site is set.
  s.lostMachines = {{"10.77.74.9", 1700000100.5}};
  EXPECT_THAT(
      Samples(RenderExposition(s)),
      ::testing::Contains("vendrake_machine_lost_timestamp_seconds{machine=\"10.77.74.9\"} 1700000100.5"));
  s.site = "A";
  EXPECT_THAT(Samples(RenderExposition(s)),
              ::testing::Contains(
                  "vendrake_machine_lost_timestamp_seconds{machine=\"10.77.74.9\",site=\"A\"} 1700000100.5"));
}

TEST(Exposition, TheProcessSeriesHaveTheirConventionalNames) {
  MetricsSnapshot s = Sample();
  // The three process figures are positional: resident bytes, CPU seconds and open descriptors.
  s.process = {52428800, 12.25, 17};
  EXPECT_THAT(Samples(RenderExposition(s)), ::testing::IsSupersetOf({
                                                "process_resident_memory_bytes 52428800",
                                                "process_cpu_seconds_total 12.25",
                                                "process_open_fds 17",
                                            }));
}

// The figures of this very process: memory it holds, time it has run, and each file it opens.
TEST(ProcessFiguresTest, AreReadFromProcAndFollowTheProcess) {
  ProcessFigures before = ReadProcessFigures();
  // 1 << 20 is one MiB. A running test binary holds more than that.
  EXPECT_GT(before.residentBytes, 1 << 20);
  EXPECT_GE(before.openFds, 3);  // standard input, output and error
  int fd = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(fd, 0);
  // This holds only if ReadProcessFigures closes whatever it opens before it returns, so that the
  // one extra descriptor is the fd opened just above.
  EXPECT_EQ(ReadProcessFigures().openFds, before.openFds + 1);
  ::close(fd);
  // Spin until the CPU time moves (a tick is 10 ms); bounded at 2 s of wall time.
  const auto start = std::chrono::steady_clock::now();
  // volatile keeps the compiler from removing the busy loop that burns the CPU time the check
  // waits for.
  volatile uint64_t spin = 0;
  while (ReadProcessFigures().cpuSeconds <= before.cpuSeconds &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    for (int i = 0; i < 1000000; ++i) spin = spin + i;
  // If two seconds pass with no tick counted, this expectation fails rather than the loop hanging.
  EXPECT_GT(ReadProcessFigures().cpuSeconds, before.cpuSeconds);
}

// A default snapshot still renders the counter series with 0 for each kind, while the
// per-application series disappear entirely.
TEST(Exposition, AnEmptyCensusHasNoPerApplicationSeries) {
  MetricsSnapshot s;
  s.version = "3.61.02";
  std::string text = RenderExposition(s);
  EXPECT_THAT(text, HasSubstr("vendrake_machines 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("application=")));
  // APP_REQ appears here with value 0 even though nothing was ever sent.
  EXPECT_THAT(text, HasSubstr("vendrake_messages_sent_total{kind=\"APP_REQ\"} 0\n"));
}

// bytes is the raw application name; label is the UTF-8 text expected from LabelText.
struct LabelCase {
  std::string bytes;
  std::string label;
};

class LabelTexts : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTexts, AreUtf8Always) { EXPECT_EQ(LabelText(GetParam().bytes), GetParam().label); }

// The expected outputs show that valid UTF-8 passes through unchanged, while any input that is not
// valid UTF-8 is recoded byte for byte as if it were Latin-1. For example, the lone byte \xC3
// becomes the two bytes \xC3\x83.
INSTANTIATE_TEST_SUITE_P(Cases, LabelTexts,
                         ::testing::Values(LabelCase{"Editor", "Editor"},
                                           LabelCase{"\xC3\xA9"
                                                     "diteur",
                                                     "\xC3\xA9"
                                                     "diteur"},  // UTF-8 kept
                                           LabelCase{"\xE9"
                                                     "diteur",
                                                     "\xC3\xA9"
                                                     "diteur"},            // Latin-1 é
                                           LabelCase{"\xC3", "\xC3\x83"},  // cut short
                                           LabelCase{"\xED\xA0\x80",
                                                     "\xC3\xAD\xC2\xA0\xC2\x80"},        // a surrogate
                                           LabelCase{"\xC0\xAF", "\xC3\x80\xC2\xAF"}));  // overlong

// promtool of Debian's prometheus package: Prometheus's own reading of the text format.
class PromtoolCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // VENDRAKE_PROMTOOL is a string fixed at build time. If it is empty, every test of this
    // fixture is skipped rather than failed.
    if (std::string(VENDRAKE_PROMTOOL).empty())
      GTEST_SKIP() << "promtool not found (Debian package prometheus)";
  }
  // promtool's output (errors and lint warnings); empty when the text is clean.
  std::string Check(const std::string& text, int* status) {
    // Files of this process alone: ctest runs other tests of this binary at the same time.
    std::string input = TempFile();
    std::string output = TempFile();
    std::ofstream(input, std::ios::binary) << text;
    std::string command =
        std::string(VENDRAKE_PROMTOOL) + " check metrics < '" + input + "' > '" + output + "' 2>&1";
    // WIFEXITED is false when the shell ended by a signal; status is then -1, which the tests
    // treat as a failure because it is not 0.
    int raw = std::system(command.c_str());
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(output);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(input.c_str());
    ::unlink(output.c_str());
    return said;
  }
  static std::string TempFile() {
    std::string path = ::testing::TempDir() + "/vendrake-promtool-XXXXXX";
    // mkstemp rewrites the XXXXXX in place and creates the file. Only the name is needed, so the
    // descriptor is closed at once and the file is reopened by path.
    int fd = ::mkstemp(path.data());
    if (fd >= 0) ::close(fd);
    return path;
  }
};

TEST_F(PromtoolCheck, FindsNoErrorOrWarningInAFullSnapshot) {
  MetricsSnapshot s = Sample();
  // The positional fields match those traced in the history test; 1 << 20 gives a history of one
  // MiB.
  s.history = HistoryCounts{12, 3, 1, 1 << 20, 40, 400, 1, 0.5, 1};
  s.siteLink = SiteLinkCounts{"connected", 1, 20, 1, 0, 0, 3, 0};
  s.process = {1 << 24, 0.75, 12};
  s.lostMachines = {{"10.77.74.9", 1700000100}};
  // Names that need escaping or recoding in a label.
  s.census.push_back({"Quote\"Back\\slash\nNew line", 1, {{"10.77.74.2", 1}}});
  s.census.push_back(
      {"\xE9"
       "diteur",
       2,
       {{"10.77.74.2", 2}}});
  // An empty application name still has to yield a well-formed label.
  s.census.push_back({"", 1, {{"10.77.74.2", 1}}});
  // A machine of site B next to the snapshot's own site A puts both site values into one
  // exposition.
  s.census.push_back({"Remote", 1, {{"B/10.77.74.2", 1}}});
  s.site = "A";
  s.local.push_back(
      {"\xE9"
       "diteur",
       2});
  int status = 0;
  std::string output = Check(RenderExposition(s), &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << output;
}

TEST_F(PromtoolCheck, FindsNoErrorOrWarningInAnEmptySnapshot) {
  int status = 0;
  std::string output = Check(RenderExposition(MetricsSnapshot{}), &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << output;
}

TEST_F(PromtoolCheck, CatchesABrokenText) {
  // The check itself can fail: a text with a bad sample is reported.
  int status = 0;
  // The label brace is never closed, so promtool must exit with a nonzero status.
  std::string output = Check("# TYPE vendrake_clients gauge\nvendrake_clients{ 1\n", &status);
  EXPECT_NE(status, 0) << output;
}

}  // namespace
}  // namespace vendrake::metrics
