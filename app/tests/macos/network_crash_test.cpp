// The system proxy comes back whole whichever networksetup write the application dies after:
// for several kinds of user, a process that sets and gives back the proxy (or recovers it) is
// killed right after each single write in turn, and the next start's recovery must leave
// every service as the user had it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos/network.h"
#include "proxy_driver.h"
#include "proxy_users.h"

namespace pavrin {
namespace {

using testing::run_proxy_driver;

using User = testing::ProxyUser;
const auto& kUsers = testing::kProxyUsers;
using testing::effective;

// Where the application is when it dies.
enum class Phase : std::uint8_t {
  session,      // setting the proxy or giving it back
  recovery,     // recovering after a crash that followed setting the proxy
  two_crashes,  // setting or giving back, then the recovery after its first write
};

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::session:
      return "session";
    case Phase::recovery:
      return "recovery";
    case Phase::two_crashes:
      return "two_crashes";
  }
  return "?";
}

using Machine = testing::ProxyMachine;

class KilledAfterEveryWrite : public ::testing::TestWithParam<std::tuple<std::size_t, Phase>> {
 protected:
  void SetUp() override {
    const auto [user, phase] = GetParam();
    user_ = &kUsers[user];
    phase_ = phase;
    Machine probe(user_->services);
    original_ = snapshot_system_proxy(probe.mac.root()).services;
    ASSERT_FALSE(original_.empty());
    if (phase_ == Phase::recovery) {
      ASSERT_EQ(probe.run("connect"), "ours\n");
      writes_ = probe.writes_of("recover");
    } else {
      writes_ = probe.writes_of("session");
      ASSERT_EQ(probe.mac.writes().size(), writes_);
    }
    ASSERT_GT(writes_, 0u);
  }

  // The user's settings are back, no backup is left and the start after finds nothing to do.
  void expect_whole(Machine& m, const std::string& where) {
    const std::vector<Service> now = snapshot_system_proxy(m.mac.root()).services;
    ASSERT_EQ(now.size(), original_.size()) << where;
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(effective(now[i], original_[i]), original_[i]) << where << ", " << now[i].name;
    }
    EXPECT_EQ(load_settings_file(m.data.path()).proxy_backup, std::nullopt) << where;
    EXPECT_EQ(m.run("recover"), "no_backup\n") << where;
  }

  const User* user_ = nullptr;
  Phase phase_ = Phase::session;
  std::vector<Service> original_;
  std::size_t writes_ = 0;
};

TEST_P(KilledAfterEveryWrite, NextStartGivesEveryServiceBack) {
  for (std::size_t k = 1; k <= writes_; ++k) {
    const std::string where = std::string(user_->name) + ", killed after write " +
                              std::to_string(k) + " of " + std::to_string(writes_);
    Machine m(user_->services);
    bool recovered = false;  // a recovery already ran to its end
    switch (phase_) {
      case Phase::session:
        m.run_killed_at("session", k);
        break;
      case Phase::recovery:
        ASSERT_EQ(m.run("connect"), "ours\n") << where;
        m.run_killed_at("recover", k);
        break;
      case Phase::two_crashes:
        m.run_killed_at("session", k);
        // A recovery with nothing to write ends normally and leaves the knob behind.
        m.mac.knob("kill-caller", "1\n");
        recovered = run_proxy_driver("recover", m.data.path()).exit_code.has_value();
        m.mac.remove_knob("kill-caller");
        break;
    }
    const std::string outcome = m.run("recover");
    EXPECT_TRUE(outcome == "given_back\n" || outcome == "dropped\n" ||
                (recovered && outcome == "no_backup\n"))
        << where << ": " << outcome;
    expect_whole(m, where);
    if (::testing::Test::HasFailure()) break;  // one broken point tells the story
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<std::size_t, Phase>>& info) {
  std::string name = kUsers[std::get<0>(info.param)].name;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name + "_" + phase_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Users, KilledAfterEveryWrite,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kUsers)),
                                            ::testing::Values(Phase::session, Phase::recovery,
                                                              Phase::two_crashes)),
                         case_name);

}  // namespace
}  // namespace pavrin
