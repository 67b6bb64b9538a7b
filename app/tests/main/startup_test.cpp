// The exit step.

#include <gtest/gtest.h>

#include "main/startup.h"
#include "spine_fixture.h"
#include "state/snapshot.h"

namespace pavrin::testing {
namespace {

class ExitTest : public SpineTest {
 protected:
  std::string settings_file() { return slurp(dir_ / "settings.json"); }
};

TEST_F(ExitTest, ExitGivesTheMachineBack) {
  const ProxyBackup backup = set_our_proxy(mac_);
  {
    auto in = inner();
    in->settings.proxy_backup = backup;
    in->proxy_marked = true;
    in->proxy_port = 17809;
  }
  state_->presence_tx->set(Json{{"details", "VPN подключён"}});
  on_app_exit(app());
  EXPECT_EQ(state_->presence_tx->get().first, std::nullopt);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"[app] system proxy: previous macOS proxy settings restored",
                                      "[app] exit"}));
  EXPECT_EQ(snapshot_system_proxy(mac_.root()).services, backup.services);
  EXPECT_EQ(settings_file(), settings_file_text(default_settings()));  // no backup
  EXPECT_FALSE(inner()->proxy_marked);
  // Raised, so that a connect still under way stores nothing once the machine is given back.
  EXPECT_EQ(inner()->generation, 1u);
  EXPECT_TRUE(desktop_.emitted("state").empty());
}

}  // namespace
}  // namespace pavrin::testing
