// Device names and look-ups in a namespace's tables: validity, "%d" patterns, aliases, and
// the look-ups by name and index.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/slab.h>

namespace {

using dev_test::listed_devices;

// Receives the allocated names but is never linked into the tables, so a name given to it still
// counts as free in the next call.
struct net_device scratch;

// Returns what dev_alloc_name returns: the unit chosen for a pattern, 0 for a plain name, or a
// negative error. The old name is wiped first, so no result can be left over from an earlier call.
int alloc_name(const char *pattern, std::string *name = nullptr)
{
	memset(scratch.name, 0, IFNAMSIZ);
	dev_net_set(&scratch, &init_net);
	rtnl_lock();
	int ret = dev_alloc_name(&scratch, pattern);
	rtnl_unlock();
	if (name)
		*name = scratch.name;
	return ret;
}

TEST(DevNames, Validity)
{
	// The last two cases mark the length limit: fifteen characters and their NUL fill IFNAMSIZ,
	// sixteen leave no room for the NUL. Only "." and ".." are refused for their dots; "..."
	// passes.
	const struct {
		const char *name;
		bool valid;
	} cases[] = {
		{"eth0", true},         {"", false},      {".", false},      {"..", false},  {"...", true},
		{"a/b", false},         {"a:b", false},   {"a b", false},    {"a\tb", false}, {"a\nb", false},
		{"123456789012345", true}, {"1234567890123456", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dev_valid_name(c.name), c.valid) << c.name;
}

TEST(DevNames, PatternsTakeTheLowestFreeUnit)
{
	net_test::run_in_task([] {
		listed_devices l;
		l.add("eth0", 1);
		l.add("eth2", 2);
		l.add("eth01", 3);
		std::string name;
		// eth01 printed back from its unit is eth1, not its name: unit 1 stays free.
		EXPECT_EQ(alloc_name("eth%d", &name), 1);
		EXPECT_EQ(name, "eth1");
		// A pattern may hold one "%d" and no other conversion; a second "%d", a "%s" or a lone "%"
		// is refused.
		for (const char *bad : {"eth%d%d", "eth%s", "eth%", "e%dth%d"})
			EXPECT_EQ(alloc_name(bad), -EINVAL) << bad;
		EXPECT_EQ(alloc_name("a/%d"), -EINVAL);
		// Without a pattern the name is taken as it is, unless it exists.
		EXPECT_EQ(alloc_name("wlan", &name), 0);
		EXPECT_EQ(name, "wlan");
		// A taken plain name gives the same error as a pattern with no unit left, while
		// dev_get_valid_name answers -EEXIST.
		EXPECT_EQ(alloc_name("eth2"), -ENFILE);

		// A fifteen-character pattern: unit 100 printed into 16 bytes is cut short to the
		// name of unit 10.
		const char pattern[] = "abcdefghijklm%d";
		static_assert(sizeof(pattern) == 16);
		// Takes units 0 to 98, which leaves 99 as the last unit whose name still fits in fifteen
		// characters.
		for (int unit = 0; unit < 99; unit++)
			l.add(("abcdefghijklm" + std::to_string(unit)).c_str(), 100 + unit);
		EXPECT_EQ(alloc_name(pattern, &name), 99);
		EXPECT_EQ(name, "abcdefghijklm99");
		l.add("abcdefghijklm99", 199);
		// Unit 100 is free as a number, but its name is cut to "abcdefghijklm10", which is listed,
		// so the pattern is exhausted.
		EXPECT_EQ(alloc_name(pattern), -ENFILE);
	});
}

TEST(DevNames, ValidNameRefusesTakenNames)
{
	net_test::run_in_task([] {
		listed_devices l;
		l.add("t0", 20);
		struct net_device dev = {};
		rtnl_lock();
		EXPECT_EQ(dev_get_valid_name(&init_net, &dev, "t0"), -EEXIST);
		// Returns 0 on success, not the unit as dev_alloc_name does; the unit shows only in the
		// name.
		EXPECT_EQ(dev_get_valid_name(&init_net, &dev, "t%d"), 0);
		EXPECT_STREQ(dev.name, "t1");
		EXPECT_EQ(dev_get_valid_name(&init_net, &dev, "t7"), 0);
		EXPECT_STREQ(dev.name, "t7");
		EXPECT_EQ(dev_get_valid_name(&init_net, &dev, "t 7"), -EINVAL);
		// The refused name left the earlier one in place.
		EXPECT_STREQ(dev.name, "t7");
		rtnl_unlock();
	});
}

TEST(DevNames, LookupsByNameAndIndex)
{
	net_test::run_in_task([] {
		listed_devices l;
		struct net_device *a = l.add("t0", 7);
		// 263 shares index bucket 7 with a.
		struct net_device *b = l.add("t1", 263);
		rtnl_lock();
		EXPECT_EQ(__dev_get_by_name(&init_net, "t0"), a);
		EXPECT_EQ(__dev_get_by_name(&init_net, "t1"), b);
		EXPECT_EQ(__dev_get_by_name(&init_net, "t2"), nullptr);
		EXPECT_EQ(__dev_get_by_index(&init_net, 7), a);
		EXPECT_EQ(__dev_get_by_index(&init_net, 263), b);
		// 519 is 2 * 256 + 7, so it falls into bucket 7 as well: the look-up must pass both
		// devices there and compare full indexes.
		EXPECT_EQ(__dev_get_by_index(&init_net, 519), nullptr);
		rtnl_unlock();
		rcu_read_lock();
		EXPECT_EQ(dev_get_by_name_rcu(&init_net, "t1"), b);
		EXPECT_EQ(dev_get_by_index_rcu(&init_net, 7), a);
		rcu_read_unlock();
		struct net_device *got = dev_get_by_name(&init_net, "t0");
		EXPECT_EQ(got, a);
		// The record starts with no references, so a count of 1 is the one just taken, and the
		// look-ups before it took none.
		EXPECT_EQ(netdev_refcnt_read(a), 1);
		dev_put(got);
		got = dev_get_by_index(&init_net, 263);
		EXPECT_EQ(got, b);
		EXPECT_EQ(netdev_refcnt_read(b), 1);
		dev_put(got);
		EXPECT_EQ(netdev_refcnt_read(b), 0);
		char name[IFNAMSIZ];
		EXPECT_EQ(netdev_get_name(&init_net, name, 263), 0);
		EXPECT_STREQ(name, "t1");
		EXPECT_EQ(netdev_get_name(&init_net, name, 8), -ENODEV);
		// Unlisted, a device is found no more and the change counter moved.
		unsigned int seq = init_net.dev_base_seq;
		rtnl_lock();
		unlist_netdevice(a);
		EXPECT_EQ(__dev_get_by_name(&init_net, "t0"), nullptr);
		EXPECT_EQ(__dev_get_by_index(&init_net, 7), nullptr);
		// Taking a out of the shared bucket must leave b reachable.
		EXPECT_EQ(__dev_get_by_index(&init_net, 263), b);
		// Linked again because the fixture's destructor unlists every device it added. Unlisting
		// and listing each move the counter by one, hence seq + 2.
		list_netdevice(a);
		rtnl_unlock();
		EXPECT_EQ(init_net.dev_base_seq, seq + 2);
	});
}

TEST(DevNames, Aliases)
{
	net_test::run_in_task([] {
		listed_devices l;
		struct net_device *dev = l.add("t0", 30);
		// IFALIASZ counts the NUL, so 255 characters is the longest alias and 256 is refused.
		std::string longest(255, 'a');
		rtnl_lock();
		EXPECT_EQ(dev_set_alias(dev, longest.c_str(), 255), 255);
		EXPECT_EQ(dev_set_alias(dev, (longest + "a").c_str(), 256), -EINVAL);
		rtnl_unlock();
		char buf[IFALIASZ];
		EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 255);
		EXPECT_EQ(std::string(buf), longest);
		rtnl_lock();
		// The length decides, not the NUL: two bytes of "uplink" are stored and read back as "up".
		EXPECT_EQ(dev_set_alias(dev, "uplink", 2), 2);
		rtnl_unlock();
		EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 2);
		EXPECT_STREQ(buf, "up");
		rtnl_lock();
		// A length of 0 removes the alias, and reading it then gives length 0.
		EXPECT_EQ(dev_set_alias(dev, "", 0), 0);
		rtnl_unlock();
		EXPECT_EQ(dev_get_alias(dev, buf, sizeof(buf)), 0);
	});
}

} // namespace
