/*
 * Tests the order rules the runner relies on in the check table: which check comes first, which
 * reply checks there are, and where the restore check sits.
 */
#include "checker/check_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "checker/reply_checks.h"
#include "protocol/message_table.h"

namespace checker {
namespace {

TEST(CheckList, ConnectsFirstAndAsksEveryNamedTypeInCodeOrder) {
  const auto checks = allChecks();
  // The runner runs the first entry before all others, whatever is chosen.
  EXPECT_EQ(checks.front().run, &connectCheck);
  std::vector<std::string> replyIds;
  for (const CheckInfo& check : checks) {
    if (check.type) {
      // Every reply entry must hold the same run pointer as the second entry, the first reply
      // check, since each one gets the shared lambda from the RepliesTo constructor.
      EXPECT_EQ(check.run, checks[1].run) << check.id << " runs as the other checks of replies";
      replyIds.emplace_back(check.id);
    }
  }
  std::vector<std::string> typeIds;
  for (const wire::MessageTypeInfo& type : wire::kMessageTypes) {
    // The expected id is the short name lowercased; a short name IMAGECOUNT would give
    // reply-imagecount.
    std::string id = "reply-" + std::string(type.shortName);
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    typeIds.push_back(id);
  }
  EXPECT_EQ(replyIds, typeIds);
}

TEST(CheckList, OneCheckRestoresAndNothingThatChangesTheStateComesAfterIt) {
  const auto checks = allChecks();
  const auto restore = std::find_if(checks.begin(), checks.end(),
                                    [](const CheckInfo& c) { return c.needs.restores; });
  ASSERT_NE(restore, checks.end());
  EXPECT_TRUE(restore->needs.write);
  // Checked as if --write were given, the case in which the most checks change the state.
  for (auto later = restore + 1; later != checks.end(); ++later) {
    EXPECT_FALSE(changesState(later->needs, true)) << later->id;
  }
}

}  // namespace
}  // namespace checker
