// Key objects on the host: quotas and their settings, serial numbers, the lifecycle of one
// key (instantiate, reject, update, revoke) and the unregistration of a type, with the
// collector run on the system workqueue by kernel tasks.
#include <cstring>
#include <string>
#include <vector>

#include "key_fixture.h"
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>

using vfs_test::captured;
using vfs_test::run_in_task;

using namespace key_test;

namespace {

// Allocates keys for chosen uids and compares the answers, the keys' fields and the owner's
// charge, as read by quota_of, after calls that succeed and calls that must be refused. Keys are
// made in kernel tasks through run_in_task, while the vector that holds them lives outside the
// task. A case hands that vector to put_all at its end, which drops the references and runs the
// collector; only then is the charge expected back at zero. The serial and hash hooks are shared
// state, so a case that sets one clears it again.
struct key *alloc_as(uid_t uid, const char *desc, unsigned long flags = KEY_ALLOC_IN_QUOTA,
		     struct key_type *type = &key_type_test)
{
	return key_alloc(type, desc, KUIDT_INIT(uid), KGIDT_INIT(uid), current_cred(), KEY_POS_ALL,
			 flags, nullptr);
}

// The puts come first, so that the collector finds the keys unused and the caller can then read
// the charge as it stands without them. The vector is emptied because its pointers may dangle from
// here on.
void put_all(std::vector<struct key *> &keys)
{
	run_in_task([&] {
		for (struct key *k : keys)
			key_put(k);
	});
	keys.clear();
	collect_all();
}

TEST(KeyQuota, TwoHundredKeysThenTheSettingRaisesTheLimit)
{
	keys_up();
	std::vector<struct key *> keys;
	run_in_task([&] {
		for (int i = 1; i <= 200; i++) {
			std::string d = "k" + std::to_string(i);
			struct key *k = alloc_as(1000, d.c_str());
			// A failed ASSERT leaves only the lambda; the keys pushed so far are still dropped by
			// put_all below.
			ASSERT_FALSE(IS_ERR(k)) << i;
			keys.push_back(k);
		}
		quota before = quota_of(1000);
		EXPECT_EQ(PTR_ERR(alloc_as(1000, "k201")), -EDQUOT);
		// A refused allocation leaves the charge as it was.
		EXPECT_TRUE(quota_of(1000) == before);
		// Root's own limits are not the user's.
		struct key *r = alloc_as(0, "root-one");
		ASSERT_FALSE(IS_ERR(r));
		keys.push_back(r);

		// Zero is refused and leaves the limit at 200; 201 then makes room for exactly one more
		// key.
		EXPECT_EQ(write_setting("maxkeys", "0"), -EINVAL);
		EXPECT_EQ(key_limit_keys, 200u);
		EXPECT_EQ(write_setting("maxkeys", "201"), 0);
		struct key *k = alloc_as(1000, "k201");
		ASSERT_FALSE(IS_ERR(k));
		keys.push_back(k);
		EXPECT_EQ(PTR_ERR(alloc_as(1000, "k202")), -EDQUOT);
		// Lowering the limit below the 201 keys in use is accepted and takes none away: the count
		// is still 201 after the task.
		EXPECT_EQ(write_setting("maxkeys", "200"), 0);

		EXPECT_EQ(write_setting("gc_delay", "0"), 0);
		EXPECT_EQ(key_collect_delay, 0u);
		EXPECT_EQ(write_setting("gc_delay", "300"), 0);
		EXPECT_EQ(write_setting("root_maxkeys", "0"), -EINVAL);
	});
	// "k1".."k9" charge 3 bytes, "k10".."k99" 4, "k100".."k201" 5.
	EXPECT_EQ(quota_of(1000).keys, 201);
	// The sum is 27 + 360 + 510 = 897 bytes; the refused "k202" added nothing.
	EXPECT_EQ(quota_of(1000).bytes, 9 * 3 + 90 * 4 + 102 * 5);
	put_all(keys);
	EXPECT_TRUE((quota_of(1000) == quota{0, 0}));
	EXPECT_TRUE((quota_of(0) == quota{0, 0}));
}

TEST(KeyQuota, BytesUpToTheLimitAndNotOneMore)
{
	keys_up();
	std::vector<struct key *> keys;
	run_in_task([&] {
		// A description of n bytes charges n + 1.
		std::string fits(19999, 'a'), over(20000, 'b');
		EXPECT_EQ(PTR_ERR(alloc_as(1000, over.c_str())), -EDQUOT);
		struct key *k = alloc_as(1000, fits.c_str());
		ASSERT_FALSE(IS_ERR(k));
		keys.push_back(k);
		// The 19999 characters took all 20000 bytes, so even the 2 bytes of "x" no longer fit.
		EXPECT_EQ(PTR_ERR(alloc_as(1000, "x")), -EDQUOT);
		// Outside the quota nothing is charged or refused.
		struct key *free_one = alloc_as(1000, "x", KEY_ALLOC_NOT_IN_QUOTA);
		ASSERT_FALSE(IS_ERR(free_one));
		EXPECT_FALSE(test_bit(KEY_FLAG_IN_QUOTA, &free_one->flags));
		keys.push_back(free_one);
		EXPECT_TRUE((quota_of(1000) == quota{1, 20000}));
	});
	put_all(keys);
	run_in_task([&] {
		// A payload grows the charge up to the limit.
		struct key *k = alloc_as(1000, "p");
		ASSERT_FALSE(IS_ERR(k));
		keys.push_back(k);
		// The description "p" already charges 2 bytes: 2 + 19999 is one too many, 2 + 19998 is
		// exactly 20000.
		EXPECT_EQ(key_payload_reserve(k, 19999), -EDQUOT);
		EXPECT_EQ(k->datalen, 0);
		EXPECT_EQ(key_payload_reserve(k, 19998), 0);
		EXPECT_TRUE((quota_of(1000) == quota{1, 20000}));
		// The new length replaces the former one instead of adding to it, so the charge shrinks to
		// 2 + 10 = 12.
		EXPECT_EQ(key_payload_reserve(k, 10), 0);
		EXPECT_TRUE((quota_of(1000) == quota{1, 12}));
	});
	put_all(keys);
	EXPECT_TRUE((quota_of(1000) == quota{0, 0}));
}

std::vector<key_serial_t> starts;
size_t starts_used;
// Once the list is used up it answers 3, the lowest serial accepted, so that a draw can still end.
key_serial_t next_start()
{
	return starts_used < starts.size() ? starts[starts_used++] : 3;
}

TEST(KeySerial, AtLeastThreeAndWrappingFromTheLargest)
{
	keys_up();
	collect_all();
	// The expected serials hold only for an empty index: a key left at 3, for instance, would push
	// the second answer to 4.
	ASSERT_TRUE(RB_EMPTY_ROOT(&key_serial_index));
	std::vector<struct key *> keys;
	key_serial_start_hook = next_start;
	// Starts below 3 are drawn again; a start at the largest serial steps past it, which
	// wraps to 3, and from there upward past what is taken.
	starts_used = 0;
	// Four starts are refused and six are taken, one for each key. The third 0x7fffffff finds 3
	// taken and gives 4, the second 10 gives 11, and the last start wraps past 3 and 4 to 5.
	starts = {0, 1, 2, -5, 0x7fffffff, 0x7fffffff, 0x7fffffff, 10, 10, 0x7fffffff};
	const key_serial_t want[] = {0x7fffffff, 3, 4, 10, 11, 5};
	run_in_task([&] {
		for (key_serial_t w : want) {
			struct key *k = alloc_as(0, "s");
			ASSERT_FALSE(IS_ERR(k));
			EXPECT_EQ(k->serial, w);
			keys.push_back(k);
		}
		EXPECT_EQ(starts_used, starts.size());
		struct key *found = key_lookup(4);
		EXPECT_EQ(found, keys[2]);
		key_put(found);
		EXPECT_EQ(PTR_ERR(key_lookup(6)), -ENOKEY);
	});
	// Cleared before later cases allocate, as next_start would go on answering 3.
	key_serial_start_hook = nullptr;
	put_all(keys);
	run_in_task([] { EXPECT_EQ(PTR_ERR(key_lookup(4)), -ENOKEY); });
}

TEST(KeyLife, InstantiateRejectUpdateRevoke)
{
	keys_up();
	std::vector<struct key *> keys;
	run_in_task([&] {
		struct key *k = alloc_as(1000, "life");
		ASSERT_FALSE(IS_ERR(k));
		keys.push_back(k);
		EXPECT_EQ(key_instantiate_and_link(k, "abc", 3, nullptr, nullptr), 0);
		EXPECT_EQ(key_read_state(k), KEY_IS_POSITIVE);
		EXPECT_EQ(k->datalen, 3);
		EXPECT_EQ(key_instantiate_and_link(k, "defg", 4, nullptr, nullptr), -EBUSY);
		EXPECT_EQ(key_reject_and_link(k, 5, ENOKEY, nullptr, nullptr), -EBUSY);
		EXPECT_EQ(memcmp(k->payload.data[0], "abc", 3), 0);
		EXPECT_EQ(atomic_read(&k->user->nr_instantiated), 1);

		// A rejected key turns positive by an update.
		struct key *n = alloc_as(1000, "neg");
		ASSERT_FALSE(IS_ERR(n));
		keys.push_back(n);
		EXPECT_EQ(key_reject_and_link(n, 30, EKEYREJECTED, nullptr, nullptr), 0);
		EXPECT_EQ(key_read_state(n), -EKEYREJECTED);
		EXPECT_NE(n->expiry, 0);
		// A rejected key counts as instantiated, so its payload has to come through key_update.
		EXPECT_EQ(key_instantiate_and_link(n, "x", 1, nullptr, nullptr), -EBUSY);
		// The reference is marked as possessed because KEY_POS_ALL grants rights to possessors
		// alone.
		EXPECT_EQ(key_update(make_key_ref(n, true), "xyz", 3), 0);
		EXPECT_EQ(key_read_state(n), KEY_IS_POSITIVE);
		EXPECT_EQ(memcmp(n->payload.data[0], "xyz", 3), 0);

		// The first revocation's second stays.
		struct timespec64 t = {.tv_sec = 1800000000, .tv_nsec = 0};
		ASSERT_EQ(do_settimeofday64(&t), 0);
		key_revoke(k);
		time64_t first = k->revoked_at;
		EXPECT_GE(first, 1800000000);
		EXPECT_LT(first, 1800000100);
		t.tv_sec = 1800000500;
		ASSERT_EQ(do_settimeofday64(&t), 0);
		key_revoke(k);
		EXPECT_EQ(k->revoked_at, first);
		EXPECT_EQ(key_validate(k), -EKEYREVOKED);

		struct key *e = alloc_as(1000, "exp");
		ASSERT_FALSE(IS_ERR(e));
		keys.push_back(e);
		EXPECT_EQ(key_validate(e), 0);
		key_set_timeout(e, 10);
		EXPECT_EQ(key_validate(e), 0);
		t.tv_sec += 20;
		ASSERT_EQ(do_settimeofday64(&t), 0);
		EXPECT_EQ(key_validate(e), -EKEYEXPIRED);
		// Invalidation outranks expiry: the key that answered -EKEYEXPIRED now answers -ENOKEY.
		key_invalidate(e);
		EXPECT_EQ(key_validate(e), -ENOKEY);

		// Refused descriptions leave no owner charge behind.
		quota before = quota_of(1000);
		EXPECT_EQ(PTR_ERR(alloc_as(1000, "")), -EINVAL);
		EXPECT_EQ(PTR_ERR(alloc_as(1000, nullptr)), -EINVAL);
		EXPECT_EQ(PTR_ERR(alloc_as(1000, "!bad")), -EBADMSG);
		EXPECT_TRUE(quota_of(1000) == before);

		key_put(nullptr);
		EXPECT_EQ(key_serial(nullptr), 0);
	});
	int destroyed = test_destroyed;
	put_all(keys);
	// The two positive keys lose their payloads; the uninstantiated one had none.
	EXPECT_EQ(test_destroyed - destroyed, 2);
	EXPECT_TRUE((quota_of(1000) == quota{0, 0}));
}

TEST(KeyType, UnregisteringKillsItsKeysAndWipesTheirPayloads)
{
	keys_up();
	// Static, so that the type outlives the tasks and the captureless lambdas below can name it.
	static struct key_type dying = {
		.name = "dying",
		.preparse = test_preparse,
		.free_preparse = test_free_preparse,
		.instantiate = generic_key_instantiate,
		.destroy = test_destroy,
	};
	std::vector<struct key *> keys;
	std::string log;
	run_in_task([&] {
		log = captured([] { EXPECT_EQ(register_key_type(&dying), 0); });
		EXPECT_EQ(register_key_type(&dying), -EEXIST);
		struct key_type *t = key_type_lookup("dying");
		EXPECT_EQ(t, &dying);
		key_type_put(t);
		for (const char *d : {"a", "b"}) {
			struct key *k = alloc_as(1000, d, KEY_ALLOC_IN_QUOTA, &dying);
			ASSERT_FALSE(IS_ERR(k));
			ASSERT_EQ(key_instantiate_and_link(k, "payload", 7, nullptr, nullptr), 0);
			keys.push_back(k);
		}
	});
	EXPECT_NE(log.find("Key type dying registered\n"), std::string::npos) << log;
	int destroyed = test_destroyed;
	// The vector still holds a reference on both keys, so they outlive their type and can be
	// inspected below.
	run_in_task([&] { log = captured([] { unregister_key_type(&dying); }); });
	EXPECT_NE(log.find("Key type dying unregistered\n"), std::string::npos) << log;
	EXPECT_EQ(test_destroyed - destroyed, 2);
	for (struct key *k : keys) {
		// A dead key grants nothing, points at key_type_dead instead of the type that is going
		// away, and has its payload words filled with the byte 0xbd, so the old payload cannot be
		// reached through it.
		EXPECT_TRUE(test_bit(KEY_FLAG_DEAD, &k->flags));
		EXPECT_EQ(k->perm, 0u);
		EXPECT_EQ(k->type, &key_type_dead);
		for (void *w : k->payload.data)
			EXPECT_EQ((unsigned long)w, 0xbdbdbdbdbdbdbdbdUL);
	}
	run_in_task([] { EXPECT_EQ(PTR_ERR(key_type_lookup("dying")), -ENOKEY); });
	put_all(keys);
	// The wiped payloads are not destroyed again.
	EXPECT_EQ(test_destroyed - destroyed, 2);
	EXPECT_TRUE((quota_of(1000) == quota{0, 0}));
}

// The low four bits of the index hash keep keyrings apart from other keys.
TEST(KeyIndex, KeyringsAndKeysSplitByTheLowBits)
{
	static unsigned long forced;
	key_hash_hook = [](const struct keyring_index_key *, unsigned long *hash) {
		*hash = forced;
		return true;
	};
	// For other keys, empty low bits are filled from the top four, and with 1 if those are empty
	// too: 0xf at the top gives 0xf below, 0x20 gives 0x21. A keyring's low bits are cleared and
	// what they held moves up, so 0x01 gives 0x10. Hashes already of the right kind, such as 0x25
	// and 0x30, stay.
	struct row {
		bool keyring;
		unsigned long forced, want;
	} rows[] = {
		{false, 0xf000000000000000UL, 0xf00000000000000fUL},
		{false, 0x1000000000000000UL, 0x1000000000000001UL},
		{false, 0x0000000000000020UL, 0x0000000000000021UL},
		{false, 0x0000000000000025UL, 0x0000000000000025UL},
		{true, 0x0000000000000001UL, 0x0000000000000010UL},
		{true, 0x0000000000000030UL, 0x0000000000000030UL},
	};
	for (const row &r : rows) {
		forced = r.forced;
		struct keyring_index_key ik = {};
		ik.type = r.keyring ? &key_type_keyring : &key_type_test;
		ik.description = "abcdefgh";
		ik.desc_len = 8;
		key_set_index_key(&ik);
		EXPECT_EQ(ik.hash, r.want) << std::hex << r.forced;
		EXPECT_EQ(memcmp(ik.desc, "abcdef", 6), 0);
		EXPECT_EQ(ik.domain_tag, &key_default_tag);
	}
	key_hash_hook = nullptr;
}

} // namespace
