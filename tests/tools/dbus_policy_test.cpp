// The installed system bus policy, loaded into a bus with the system bus's default rules: only
// root (and the service's own user, which the package's check covers) owns the service's name, and
// any other user may call the service.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>

#include "fake_service.h"
#include "private_bus.h"
#include "vendrake/client.h"

namespace vendrake {
namespace {

constexpr uid_t kNobody = 65534;

// Runs step in a child process as user nobody; returns its exit code.
int AsNobody(const std::function<int()>& step) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(step());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class DbusPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    bus_.emplace(VENDRAKE_DBUS_POLICY);
  }
  std::optional<test::PrivateBus> bus_;
};

TEST_F(DbusPolicyTest, RootOwnsTheNameAndAnyUserCallsTheService) {
  test::FakeService service(bus_->Address());  // as root: owning the name succeeds
  std::string address = bus_->Address();
  EXPECT_EQ(AsNobody([&] {
              try {
                Connection connection(Bus::AtAddress(address));
                connection.Initialize("Calc");
                return Public(Bus::AtAddress(address)).GetVersion() == "3.61.02" ? 0 : 1;
              } catch (const Error&) {
                return 2;
              }
            }),
            0);
}

TEST_F(DbusPolicyTest, OtherUsersMayNotOwnTheName) {
  std::string address = bus_->Address();
  EXPECT_EQ(AsNobody([&] {
              sd_bus* bus = nullptr;
              if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
                  sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
                return 3;
              }
              int r = sd_bus_request_name(bus, "com.orvane.Vendrake", 0);
              sd_bus_flush_close_unref(bus);
              return r == -EACCES ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace vendrake
