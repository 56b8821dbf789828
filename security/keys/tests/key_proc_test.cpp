// /proc/keys and /proc/key-users on the host, read through their iterators: the line of a
// keyring like the trusted one, expiry columns, the flags of a rejected key, keys hidden
// from the reader, and the owners' counts returning once keys are gone.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "key_fixture.h"
#include <ombri/keys/user-type.h>
#include <ombri/seq_file.h>

using namespace key_test;

namespace {

// Reads the two proc tables by walking their seq_operations by hand: start, then show and next
// until no element is left, then stop. The text is copied out of a static 64 KiB buffer that the
// next read overwrites. Cases make keys in a task, read the table as that task, and afterwards
// pick single lines by serial and compare them by column: the flags start at 9 and the expiry at
// 23. The keys' references are dropped at the end and the collector is run.
std::string read_seq(const struct seq_operations &ops)
{
	static char buf[1 << 16];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	loff_t pos = 0;
	void *v = ops.start(&m, &pos);
	while (v) {
		ops.show(&m, v);
		v = ops.next(&m, v, &pos);
	}
	ops.stop(&m, v);
	return std::string(buf, m.count);
}

// Gives an empty string when the serial is not listed, which is how a hidden key is recognised. A
// caller that slices at a column needs the line to exist, since substr throws when it starts past
// the end.
std::string line_of(const std::string &text, key_serial_t serial)
{
	char head[16];
	snprintf(head, sizeof(head), "%08x ", serial);
	size_t at = text.find(head);
	if (at == std::string::npos)
		return "";
	return text.substr(at, text.find('\n', at) - at);
}

TEST(KeyProc, KeysLines)
{
	keys_up();
	std::vector<struct key *> made;
	std::string text;
	key_serial_t trusted = 0, in90 = 0, in3d = 0, old = 0, rejected = 0, hidden = 0, shown = 0;
	run_in_task([&] {
		// The possessor's rights without SETATTR are 0x1f and the user's VIEW, READ and SEARCH are
		// 0x0b, which gives the 1f0b0000 expected below. Outside the quota, the line shows no Q.
		struct key *t = keyring_alloc(".builtin_trusted_keys", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					      current_cred(),
					      (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ |
						      KEY_USR_SEARCH,
					      KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(t));
		made.push_back(t);
		trusted = t->serial;
		// Uses EXPECT, as the lambda returns a value and a failing ASSERT can only return void.
		auto user_key = [&](const char *desc, uid_t uid, key_perm_t perm) {
			struct key *k = key_alloc(&key_type_user, desc, KUIDT_INIT(uid), KGIDT_INIT(uid),
						  current_cred(), perm, KEY_ALLOC_IN_QUOTA, nullptr);
			EXPECT_FALSE(IS_ERR(k));
			made.push_back(k);
			return k;
		};
		key_perm_t mine = KEY_POS_ALL | KEY_USR_ALL;
		struct key *k = user_key("in90", 0, mine);
		EXPECT_EQ(key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
		key_set_timeout(k, 90);
		in90 = k->serial;
		k = user_key("in3d", 0, mine);
		key_set_timeout(k, 3 * 86400);
		in3d = k->serial;
		k = user_key("old", 0, mine);
		// Written directly, because a timeout counts forward from now and could not lie in the
		// past.
		k->expiry = ktime_get_real_seconds() - 1;
		old = k->serial;
		k = user_key("rejected", 0, mine);
		EXPECT_EQ(key_reject_and_link(k, 30, ENOKEY, nullptr, nullptr), 0);
		rejected = k->serial;
		// Root here is just another uid: keys of uid 1000 show only when others may view them.
		hidden = user_key("hidden", 1000, KEY_POS_ALL | KEY_USR_ALL)->serial;
		shown = user_key("shown", 1000, KEY_POS_ALL | KEY_USR_ALL | KEY_OTH_VIEW)->serial;
		text = read_seq(proc_keys_ops);
	});
	char want[160];
	snprintf(want, sizeof(want),
		 "%08x I------     1 perm 1f0b0000     0     0 keyring   .builtin_trusted_keys: empty", trusted);
	EXPECT_EQ(line_of(text, trusted), want);
	// The slice covers the flags, one reference, 90 s shown as whole minutes, and the start of the
	// permissions 3f3f0000.
	EXPECT_EQ(line_of(text, in90).substr(9, 22), "I--Q---     1   1m 3f3");
	EXPECT_EQ(line_of(text, in3d).substr(23, 4), "  3d");
	EXPECT_EQ(line_of(text, old).substr(23, 4), "expd");
	EXPECT_EQ(line_of(text, rejected).substr(9, 7), "I--Q-N-");
	EXPECT_NE(line_of(text, in90).find("user      in90: 1"), std::string::npos) << line_of(text, in90);
	EXPECT_EQ(line_of(text, hidden), "");
	EXPECT_NE(line_of(text, shown), "");
	run_in_task([&] {
		for (struct key *k : made)
			key_put(k);
	});
	collect_all();
}

// The expiry column on each side of its unit steps. The clock is set to a whole second
// just before, so the reading a moment later sees the same second.
TEST(KeyProc, ExpiryUnits)
{
	keys_up();
	// Units are rounded down: 3599 s is 59 whole minutes, 86399 s is 23 hours and 604799 s is 6
	// days. A zero here means no expiry at all.
	struct row {
		time64_t left;
		const char *shown;
	} rows[] = {{59, " 59s"}, {60, "  1m"}, {3599, " 59m"}, {3600, "  1h"}, {86399, " 23h"},
		    {86400, "  1d"}, {604799, "  6d"}, {604800, "  1w"}, {0, "perm"}};
	std::vector<struct key *> made;
	std::string text;
	run_in_task([&] {
		struct timespec64 t = {.tv_sec = 1900000000, .tv_nsec = 0};
		ASSERT_EQ(do_settimeofday64(&t), 0);
		for (const row &r : rows) {
			struct key *k = key_alloc(&key_type_user, "t", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
						  current_cred(), KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_IN_QUOTA,
						  nullptr);
			ASSERT_FALSE(IS_ERR(k));
			k->expiry = r.left ? 1900000000 + r.left : 0;
			made.push_back(k);
		}
		text = read_seq(proc_keys_ops);
	});
	// Bounded by made, not rows, as a failed allocation ends the task early; entry i of one
	// belongs to entry i of the other.
	for (size_t i = 0; i < made.size(); i++)
		EXPECT_EQ(line_of(text, made[i]->serial).substr(23, 4), rows[i].shown) << rows[i].left;
	run_in_task([&] {
		for (struct key *k : made)
			key_put(k);
	});
	collect_all();
}

TEST(KeyProc, KeyUsersCountsAndLimits)
{
	keys_up();
	// Keys still waiting for the collector would be counted in the first snapshot and missing from
	// the last, so they are cleared out beforehand.
	collect_all();
	auto users = [] {
		std::string text;
		run_in_task([&] { text = read_seq(proc_key_users_ops); });
		return text;
	};
	std::string before = users();
	EXPECT_NE(before.find("/1000000 "), std::string::npos) << before;
	EXPECT_NE(before.find("/25000000\n"), std::string::npos) << before;
	std::vector<struct key *> made;
	run_in_task([&] {
		for (const char *d : {"a", "b"}) {
			struct key *k = key_alloc(&key_type_user, d, KUIDT_INIT(1000), KGIDT_INIT(1000),
						  current_cred(), KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
			ASSERT_FALSE(IS_ERR(k));
			made.push_back(k);
		}
		EXPECT_EQ(key_instantiate_and_link(made[0], "xyz", 3, nullptr, nullptr), 0);
	});
	std::string during = users();
	// Two keys, one instantiated; 2 + 2 bytes of descriptions and 3 of payload.
	EXPECT_TRUE(std::regex_search(during, std::regex(" 1000: +[0-9]+ 2/1 2/200 7/20000\n"))) << during;
	run_in_task([&] {
		for (struct key *k : made) {
			key_revoke(k);
			key_put(k);
		}
	});
	collect_all();
	// The whole text is compared, so a leftover line for uid 1000 or a changed count of another
	// owner would also fail.
	EXPECT_EQ(users(), before);
}

} // namespace
