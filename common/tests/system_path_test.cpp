#include "pavrin/system_path.h"

#include <gtest/gtest.h>

#include "pavrin/testing/temp_dir.h"

namespace pavrin {
namespace {

TEST(SystemRoot, ResolvesMacPathsUnderTheRoot) {
  EXPECT_EQ(SystemRoot("/srv/root").system_path("/usr/sbin/ioreg"), "/srv/root/usr/sbin/ioreg");
  EXPECT_EQ(SystemRoot("/srv/root/").system_path("/usr/sbin/ioreg"), "/srv/root/usr/sbin/ioreg");
  EXPECT_EQ(SystemRoot("/").system_path("/usr/sbin/ioreg"), "/usr/sbin/ioreg");
}

TEST(SystemRoot, TakesTheEnvironmentOnlyWhenAskedAndSet) {
  const auto built_in = SystemRoot::built_in().root();
  ASSERT_FALSE(built_in.empty());

  {
    testing::ScopedEnv env("PAVRIN_SYSTEM_ROOT", "/elsewhere");
    EXPECT_EQ(SystemRoot::from_environment().root(), "/elsewhere");
    EXPECT_EQ(SystemRoot::built_in().root(), built_in);
  }
  {
    testing::ScopedEnv env("PAVRIN_SYSTEM_ROOT", "");
    EXPECT_EQ(SystemRoot::from_environment().root(), built_in);
  }
  testing::ScopedEnv env("PAVRIN_SYSTEM_ROOT", std::nullopt);
  EXPECT_EQ(SystemRoot::from_environment().root(), built_in);
}

}  // namespace
}  // namespace pavrin
