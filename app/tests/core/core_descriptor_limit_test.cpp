#include "core/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pavrin/testing/descriptor_limit.h"
#include "pavrin/unique_fd.h"

namespace pavrin {
namespace {

// A macOS application's 256 is raised towards the hard limit, and what is left follows the
// descriptors opened meanwhile.
TEST(DescriptorLimit, TheStartRaisesTheSoftLimitAndWhatIsLeftFollowsTheOpenOnes) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const testing::DescriptorLimit lowered(256);
  ASSERT_TRUE(lowered.set());
  ASSERT_EQ(descriptor_limit(), 256u);

  const std::size_t left = descriptors_left();
  ASSERT_GT(left, 0u);
  std::vector<UniqueFd> opened;
  for (int i = 0; i < 10; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(descriptors_left(), left - 10);

  const std::size_t raised = raise_descriptor_limit();
  EXPECT_EQ(raised, std::min<std::size_t>(before.rlim_max, 10240));
  EXPECT_EQ(descriptor_limit(), raised);
}

}  // namespace
}  // namespace pavrin
