/*
 * Checks which addresses of this machine getLocalAddresses returns for a mask of kinds and a set
 * of flags, and in what order. Most checks hold on any host because they look only for loopback
 * and the host's own name; an exact list is compared only in a child process that has a network of
 * its own.
 */
#include "discovery/local_host.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

namespace qvn {
namespace {

constexpr std::uint32_t kAllKinds = Loopback | UsbLink | DnsSuffixed | Other;

bool holds(const std::vector<LocalAddress>& list, LocalAddressKind kind, const std::string& text) {
  return std::find(list.begin(), list.end(), LocalAddress{kind, text}) != list.end();
}

TEST(LocalHostTest, LoopbackOnlyWhenAskedFor) {
  EXPECT_TRUE(holds(getLocalAddresses(kAllKinds, IncludeLoopback), Loopback, "127.0.0.1"));
  // Loopback needs both the flag and its kind in the mask; this check drops the flag, the next one
  // the kind.
  EXPECT_FALSE(holds(getLocalAddresses(kAllKinds, 0), Loopback, "127.0.0.1"));
  EXPECT_FALSE(holds(getLocalAddresses(Other, IncludeLoopback), Loopback, "127.0.0.1"));
}

TEST(LocalHostTest, SortedByKindThenTextWithHostNames) {
  const std::string host = getHostName();
  ASSERT_FALSE(host.empty());
  const auto list = getLocalAddresses(kAllKinds, IncludeLoopback | AddHostName | AddHostNameLocal);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  // In a sorted list equal entries are neighbours, so this rules out duplicates altogether.
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  EXPECT_TRUE(holds(list, Other, host));
  EXPECT_TRUE(holds(list, Other, host + ".local"));
  // Host names count as kind Other, so the flag adds nothing when the mask lacks that kind.
  EXPECT_FALSE(holds(getLocalAddresses(Loopback, AddHostName), Other, host));
  // Addresses compare as text, not by number: '1' sorts before '2', so .10 comes before .2.
  EXPECT_LT((LocalAddress{Other, "192.168.0.10"}), (LocalAddress{Other, "192.168.0.2"}));
  EXPECT_LT((LocalAddress{Loopback, "9"}), (LocalAddress{Other, "1"}));
  EXPECT_LT((LocalAddress{Other, "10.0.0"}), (LocalAddress{Other, "10.0.0.2"}));
}

// A child in a network namespace of its own, with only its loopback brought
// up, sees exactly that one address with discovery's arguments.
TEST(LocalHostTest, OnlyLoopbackInAPrivateNetwork) {
  // The fork confines the change of network to the child. The child leaves through _exit so that
  // it neither runs the remaining tests nor the parent's exit handlers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string why;
    switch (test::enterPrivateNetwork(why)) {
      case test::PrivateNetwork::forbidden:
        _exit(2);
      case test::PrivateNetwork::failed:
        _exit(3);
      case test::PrivateNetwork::entered:
        break;
    }
    const auto list = getLocalAddresses(kAllKinds, IncludeLoopback);
    const bool one = list.size() == 1 && list[0] == LocalAddress{Loopback, "127.0.0.1"};
    const bool none = getLocalAddresses(kAllKinds, 0).empty();
    // A failed expectation in the child would not reach the parent, so the verdict travels as the
    // exit code: 0 passed, 1 wrong list, 2 forbidden, 3 setup failed.
    _exit(one && none ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no permission for a network namespace of its own";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qvn
