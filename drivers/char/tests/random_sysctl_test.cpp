// kernel/random through a mounted proc: the fixed values, settings that accept writes and
// keep their value, the credited bits, and the two UUID files.
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../random_internal.h"

#include <ombri/sysctl.h>

using proc_test::proc_mount;
using proc_test::run_in_task;

namespace {

void registered_once()
{
	static bool done;
	if (!done) {
		done = true;
		ASSERT_EQ(random_sysctls_init(), 0);
	}
}

TEST(RandomSysctl, ValuesAndSettingsThatStay)
{
	run_in_task([] {
		registered_once();
		proc_mount m;
		ASSERT_NE(m.mnt, nullptr);
		EXPECT_EQ(m.read("sys/kernel/random/poolsize"), "256\n");
		EXPECT_EQ(m.read("sys/kernel/random/entropy_avail"), std::to_string(random_credited_bits()) + "\n");
		struct {
			const char *name, *value;
		} kept[] = {{"write_wakeup_threshold", "256\n"}, {"urandom_min_reseed_secs", "60\n"}};
		for (auto &k : kept) {
			std::string path = std::string("sys/kernel/random/") + k.name;
			EXPECT_EQ(m.write(path, "1000\n"), 5) << "the write is taken: " << k.name;
			EXPECT_EQ(m.read(path), k.value) << "and changes nothing";
		}
		std::vector<std::string> names = m.list("sys/kernel/random");
		std::set<std::string> listed(names.begin(), names.end());
		EXPECT_EQ(listed, (std::set<std::string>{"boot_id", "entropy_avail", "poolsize", "urandom_min_reseed_secs",
							 "uuid", "write_wakeup_threshold"}));
	});
}

TEST(RandomSysctl, UuidIsFreshBootIdStays)
{
	run_in_task([] {
		registered_once();
		proc_mount m;
		ASSERT_NE(m.mnt, nullptr);
		// Version 4, variant 10: lower-case hex with dashes after 8, 12, 16 and 20 digits.
		const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n");
		std::string u1 = m.read("sys/kernel/random/uuid"), u2 = m.read("sys/kernel/random/uuid");
		std::string b1 = m.read("sys/kernel/random/boot_id"), b2 = m.read("sys/kernel/random/boot_id");
		for (auto &u : {u1, u2, b1})
			EXPECT_TRUE(std::regex_match(u, form)) << u;
		EXPECT_NE(u1, u2);
		EXPECT_EQ(b1, b2);

		// Both are read-only to everybody; the handler itself refuses a write too.
		EXPECT_LT(m.write("sys/kernel/random/uuid", "x\n"), 0);
		char text[] = "x\n";
		size_t len = 2;
		loff_t pos = 0;
		struct ctl_table row = {};
		EXPECT_EQ(random_proc_uuid(&row, 1, text, &len, &pos), -EPERM);
	});
}

} // namespace
