// Every kind of bad datagram a peer may receive, with what the census holds afterwards. The census
// starts with Edit running once on 10.0.0.7; this machine is 10.0.0.5, where Mine runs twice (its
// record is not in the census at the start).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "census/dispatch.h"
#include "census/protocol.h"
#include "census_text.h"
#include "local_count_table.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

using namespace std::string_literals;

constexpr std::string_view kLocalIp = "10.0.0.5";
constexpr std::string_view kPeerIp = "10.0.0.7";

// What a receiving machine does to its census with each kind of message, without sockets or
// timers: the answers it would send are built but not sent, and a request's round is closed at
// once (only this machine's own records are left until the answers come).
class CensusReceiver : public MessageHandler {
 public:
  CensusReceiver(RunningApps& census, const LocalCounts& local) : census_(census), local_(local) {}

  void OnRequest(std::string_view) override {
    BuildAnswers(census_, kLocalIp, &local_, AnswerKind::kAppRes);
    RefileOwnRecords(census_, kLocalIp, &local_);
  }
  void OnSummaryRequest(std::string_view) override {}
  void OnAnswer(std::string_view sender, std::string_view records) override { Apply(sender, records); }
  void OnSummaryAnswer(std::string_view, std::string_view records) override { Apply("", records); }
  void OnCountChange(std::string_view sender, std::string_view records) override {
    if (sender != kLocalIp) Apply(sender, records);
  }

 private:
  void Apply(std::string_view sender, std::string_view records) {
    ApplyContext context;
    context.sender = sender;
    context.localIp = kLocalIp;
    context.local = &local_;
    ApplyOutcome outcome;
    ApplyRecords(census_, context, records, outcome);
  }

  RunningApps& census_;
  const LocalCounts& local_;
};

// One datagram through the parser and the dispatch the network manager uses. Returns the number
// of the error that ended the handling, or 0.
int Receive(RunningApps& census, const LocalCounts& local, std::string_view sender,
            std::string_view datagram) {
  auto parsed = ParseDatagram(datagram);
  if (!parsed) return 0;
  CensusReceiver receiver(census, local);
  try {
    Dispatch(*parsed, sender, receiver);
  } catch (const ServiceError& e) {
    return e.number;
  }
  return 0;
}

std::string Wire(std::string_view text) { return Crypt(text); }

struct DatagramCase {
  const char* name;
  std::string datagram;  // as it arrives
  std::string census;    // afterwards, as CensusText writes it
  int error = 0;         // that ends the handling
  std::string_view sender = kPeerIp;
};

const std::string kStart = "Edit=1[10.0.0.7=1]";

// "APP_RES#Calc|0|2#xxx...", 255 characters: the longest text a peer can scramble.
std::string LongestText() {
  std::string text = "APP_RES#Calc|0|2#";
  text.resize(kMaxMessageLength, 'x');
  return text;
}

// The longest scrambled text with more bytes after it.
std::string OverlongDatagram(size_t size) {
  std::string d = Wire(LongestText());
  d.resize(size, 'x');
  return d;
}

void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class MalformedDatagramTest : public testing::TestWithParam<DatagramCase> {};

TEST_P(MalformedDatagramTest, LeavesTheCensusAsStated) {
  const DatagramCase& c = GetParam();
  RunningApps census;
  ApplyRecords(census, kPeerIp, "Edit|0|1");
  ASSERT_EQ(CensusText(census), kStart);
  LocalCountTable local;
  local.Set("Mine", 2);

  EXPECT_EQ(Receive(census, local, c.sender, c.datagram), c.error);
  EXPECT_EQ(CensusText(census), c.census);
}

INSTANTIATE_TEST_SUITE_P(
    Census, MalformedDatagramTest,
    testing::Values(
        // Dropped before any tag is looked at.
        DatagramCase{"NoBytes", "", kStart}, DatagramCase{"Dummy", std::string(kDummyDatagram), kStart},
        DatagramCase{"NoHash", Wire("APP_RES"), kStart},
        DatagramCase{"Unscrambled", "APP_RES#Calc|0|2", kStart},
        DatagramCase{"Overlong256", OverlongDatagram(256), kStart},
        DatagramCase{"Overlong64KiB", OverlongDatagram(64 * 1024), kStart},
        // Tags.
        DatagramCase{"UnknownTag", Wire("APP_XYZ#Calc|0|2"), kStart},
        DatagramCase{"NulInTag", Wire("APP_RES\0#Calc|0|2"s), kStart},
        DatagramCase{"LowerCaseTag", Wire("app_inf#Calc|5|3"), kStart + " Calc=3[10.0.0.7=3]"},
        DatagramCase{"SummaryRequest", Wire("APP_REQ_SUMMARY#"), kStart},
        DatagramCase{"RequestClearsTheCensusDownToWhatRunsHere", Wire("APP_REQ#"), "Mine=2[10.0.0.5=2]"},
        DatagramCase{"RequestWithABody", Wire("APP_REQ#Calc|0|2"), "Mine=2[10.0.0.5=2]"},
        // Records.
        DatagramCase{"EmptyBody", Wire("APP_RES#"), kStart},
        DatagramCase{"NameOnly", Wire("APP_RES#Calc"), kStart},
        DatagramCase{"FewerThanThreeFields", Wire("APP_RES#Calc|5|2#Edit|1"), kStart + " Calc=2[10.0.0.7=2]"},
        DatagramCase{"ExtraFields", Wire("APP_RES#Calc|5|2|9"), kStart + " Calc=2[10.0.0.7=2]"},
        DatagramCase{"EmptyName", Wire("APP_RES#|0|2"), kStart + " =2[10.0.0.7=2]"},
        DatagramCase{"NulInName", Wire("APP_RES#Ca\0lc|0|2"s), kStart + " Ca\0lc=2[10.0.0.7=2]"s},
        DatagramCase{"Longest", Wire(LongestText()), kStart + " Calc=2[10.0.0.7=2]"},
        // Numbers.
        DatagramCase{"NonNumericCount", Wire("APP_RES#Calc|5|x"), kStart + " Calc=0[]", 13},
        DatagramCase{"NonNumericFigure", Wire("APP_RES#Calc|x|2"), kStart + " Calc=0[]", 13},
        DatagramCase{"EmptyCount", Wire("APP_RES#Calc|5|"), kStart + " Calc=0[]", 13},
        DatagramCase{"BlankBeforeCount", Wire("APP_RES#Calc|5| 2"), kStart + " Calc=0[]", 13},
        DatagramCase{"PlusSign", Wire("APP_INF#Calc|5|+2"), kStart + " Calc=0[]", 13},
        DatagramCase{"BadRecordAfterAGoodOne", Wire("APP_RES#Paint|0|1#Calc|5|x#Mail|0|1"),
                     kStart + " Paint=1[10.0.0.7=1] Calc=0[]", 13},
        DatagramCase{"CountOutOfRange", Wire("APP_RES#Calc|5|2147483648"), kStart + " Calc=0[]", 6},
        DatagramCase{"FigureOutOfRange", Wire("APP_RES#Calc|-2147483649|2"), kStart + " Calc=0[]", 6},
        DatagramCase{"TotalOverflows", Wire("APP_RES#Edit|0|2147483647"), "Edit=1[10.0.0.7=1]", 6,
                     "10.0.0.8"},
        DatagramCase{"NegativeCount", Wire("APP_RES#Edit|0|-5"), kStart, 5},
        DatagramCase{"LowestCount", Wire("APP_INF#Edit|0|-2147483648"), kStart, 5},
        DatagramCase{"ZeroCount", Wire("APP_RES#Edit|0|0"), ""},
        // Senders.
        DatagramCase{"OwnInformation", Wire("APP_INF#Calc|5|3"), kStart, 0, kLocalIp},
        DatagramCase{"OwnAnswerOfWhatDoesNotRunHere", Wire("APP_RES#Calc|5|3"), kStart, 0, kLocalIp},
        DatagramCase{"OwnAnswerIsFiledAsTheLocalCountsSay", Wire("APP_RES#Mine|0|7"),
                     kStart + " Mine=2[10.0.0.5=2]", 0, kLocalIp},
        DatagramCase{"Summary", Wire("APP_RES_SUMMARY#Edit|0|9"), "Edit=9[10.0.0.7=1]"}),
    [](const testing::TestParamInfo<DatagramCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vendrake
