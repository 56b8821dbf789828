// Key slots over a test engine that records which key sits in which slot: the choice of
// slot, look-ups that need no driver call, a submitter sleeping while every slot is busy,
// eviction and its errors, passthrough managers, capability masks and reprogramming.
#include "../../kernel/locking/tests/sleepers.h"
#include "crypto_engine.h"
#include "memdisk_fixture.h"

using namespace crypto_engine_test;
using block_test::run;

namespace {

// Walks the list itself instead of reading a counter, so the result reflects what is linked. It
// takes no lock, which is enough because the tests call it when no other task is using the
// manager.
int idle_count(struct keyslot_manager *ksm)
{
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &ksm->idle_slots)
		n++;
	return n;
}

TEST(KeyslotManager, CreationRefusesAndSizesItsBuckets)
{
	run([] {
		// The initialisers are positional: program comes first, evict second. Each of these two
		// tables lacks one of them, and a manager with slots is refused for either gap.
		struct keyslot_mgmt_ll_ops no_evict = {test_engine::program, nullptr, nullptr};
		struct keyslot_mgmt_ll_ops no_program = {nullptr, test_engine::evict, nullptr};
		EXPECT_EQ(keyslot_manager_create(nullptr, 0, &test_engine::ops, 1, test_engine::all_modes, nullptr), nullptr);
		EXPECT_EQ(keyslot_manager_create(nullptr, 4, &no_evict, 1, test_engine::all_modes, nullptr), nullptr);
		EXPECT_EQ(keyslot_manager_create(nullptr, 4, &no_program, 1, test_engine::all_modes, nullptr), nullptr);
		// The bucket count is the slot count rounded up to a power of two: 3 gives 4, 5 gives 8,
		// 128 stays 128 and 129 jumps to 256. One slot gives one bucket.
		struct {
			unsigned int slots, buckets;
		} cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {100, 128}, {128, 128}, {129, 256}};
		for (auto c : cases) {
			test_engine e(c.slots);
			EXPECT_EQ(e.ksm->num_key_buckets, c.buckets) << c.slots;
			EXPECT_EQ(e.ksm->max_dun_bytes, 32u);
			EXPECT_EQ(idle_count(e.ksm), (int)c.slots);
		}
	});
}

TEST(KeyslotManager, DunWidthIsPartOfTheKey)
{
	run([] {
		test_engine e(4);
		struct blk_crypto_key narrow = make_key(1, 8), wide = make_key(1, 16);
		// Precondition of the test: the raw bytes are equal, so the width is what is left to tell
		// the two keys apart. If this did not hold, the second slot below would prove nothing.
		ASSERT_EQ(memcmp(narrow.raw, wide.raw, sizeof(narrow.raw)), 0);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &narrow), 0);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &wide), 1);
		EXPECT_EQ(e.calls, (std::vector<std::string>{"program 0", "program 1"}));
		// The same width again is the same key.
		struct blk_crypto_key narrow2 = make_key(1, 8);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &narrow2), 0);
		EXPECT_EQ(e.calls.size(), 2u);
		for (unsigned int s : {0u, 0u, 1u})
			keyslot_manager_put_slot(e.ksm, s);
	});
}

TEST(KeyslotManager, LeastRecentlyReleasedIdleSlotIsReprogrammed)
{
	run([] {
		test_engine e(3);
		struct blk_crypto_key k[5];
		for (unsigned int i = 0; i < 5; i++)
			k[i] = make_key(10 + i);
		// A fresh manager fills slot 0, then 1, then 2.
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &k[i]), i);
		// Released in the order 1, 0, 2: slot 1 has been idle longest.
		keyslot_manager_put_slot(e.ksm, 1);
		keyslot_manager_put_slot(e.ksm, 0);
		keyslot_manager_put_slot(e.ksm, 2);
		// A put links the slot at the tail and a new key takes the head, so the list reads 1, 0, 2
		// here: k[3] gets 1, k[4] gets 0, and 2 is left.
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &k[3]), 1);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &k[4]), 0);
		EXPECT_EQ(e.slots[1], bytes(k[3].raw, k[3].raw + 64));
		EXPECT_EQ(e.slots[0], bytes(k[4].raw, k[4].raw + 64));
		// The replaced keys are no longer found: k[1] takes the last idle slot, 2.
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &k[1]), 2);
		// Slot 1 was k[1]'s first home. A look-up entry left behind there would have returned 1
		// without a driver call and given the caller k[3]'s key.
		EXPECT_EQ(e.last_call(), "program 2");
		for (unsigned int s : {0u, 1u, 2u})
			keyslot_manager_put_slot(e.ksm, s);
	});
}

TEST(KeyslotManager, AnIdleKeyIsFoundWithoutTheDriverAndLeavesTheIdleList)
{
	run([] {
		test_engine e(2);
		struct blk_crypto_key a = make_key(20), b = make_key(21);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		keyslot_manager_put_slot(e.ksm, 0);
		EXPECT_EQ(idle_count(e.ksm), 2);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		EXPECT_EQ(e.calls.size(), 1u);
		// A look-up hit must also unlink the slot. If slot 0 stayed on the idle list, the next new
		// key could overwrite it while a is in use.
		EXPECT_EQ(idle_count(e.ksm), 1);
		// With slot 0 held, a new key can only go to slot 1.
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &b), 1);
		EXPECT_EQ(idle_count(e.ksm), 0);
		// A second user of a held slot: it stays in use until both put it.
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		keyslot_manager_put_slot(e.ksm, 0);
		EXPECT_EQ(idle_count(e.ksm), 0);
		keyslot_manager_put_slot(e.ksm, 0);
		keyslot_manager_put_slot(e.ksm, 1);
		EXPECT_EQ(idle_count(e.ksm), 2);
	});
}

TEST(KeyslotManager, WithEverySlotInUseANewKeyWaitsForTheLastPut)
{
	run([] {
		test_engine e(1);
		struct blk_crypto_key a = make_key(30), b = make_key(31);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		keyslot_manager_get_slot(e.ksm, 0); // a second user of slot 0
		std::atomic<int> got{-100};
		sim_task waiter;
		waiter.start(2, [&] { got = keyslot_manager_get_slot_for_key(e.ksm, &b); });
		// Being asleep and being queued on the manager's wait queue are both required. Otherwise
		// the first put could run before the waiter had found the slot busy, and the check that it
		// sleeps on would show nothing.
		ASSERT_TRUE(wait_until([&] { return waiter.asleep() && queued_on(&e.ksm->idle_slots_wait_queue) == 1; }));
		keyslot_manager_put_slot(e.ksm, 0);
		// One user is left: the waiter must still be asleep.
		settle();
		EXPECT_EQ(got.load(), -100);
		EXPECT_TRUE(waiter.asleep());
		// This put takes the count from one to zero, so slot 0 becomes idle and the waiter is
		// woken; it then searches again and programs b over a.
		keyslot_manager_put_slot(e.ksm, 0);
		ASSERT_TRUE(waiter.finish());
		EXPECT_EQ(got.load(), 0);
		EXPECT_EQ(e.slots[0], bytes(b.raw, b.raw + 64));
		EXPECT_EQ(e.calls, (std::vector<std::string>{"program 0", "program 0"}));
		keyslot_manager_put_slot(e.ksm, 0);
	});
}

TEST(KeyslotManager, FailedProgrammingKeepsTheOldKeyAndWakesWaiters)
{
	run([] {
		test_engine e(1);
		struct blk_crypto_key a = make_key(40), b = make_key(41);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		keyslot_manager_put_slot(e.ksm, 0);
		e.fail_program = -EIO;
		// The driver's error comes back unchanged and no reference is taken, so there is nothing
		// to put; the idle count of one shows that the slot went back on the list.
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &b), -EIO);
		EXPECT_EQ(idle_count(e.ksm), 1);
		e.fail_program = 0;
		// Slot 0 still holds a: found without programming.
		size_t calls = e.calls.size();
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		EXPECT_EQ(e.calls.size(), calls);
		keyslot_manager_put_slot(e.ksm, 0);
	});
}

TEST(KeyslotManager, EvictionAndItsErrors)
{
	run([] {
		test_engine e(2);
		struct blk_crypto_key a = make_key(50), b = make_key(51);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), -ENOKEY);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), -EBUSY);
		EXPECT_EQ(e.slots[0], bytes(a.raw, a.raw + 64));
		keyslot_manager_put_slot(e.ksm, 0);

		// The driver refuses: its error, and the key stays where it was.
		e.fail_evict = -EIO;
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), -EIO);
		e.fail_evict = 0;
		size_t calls = e.calls.size();
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		EXPECT_EQ(e.calls.size(), calls);
		keyslot_manager_put_slot(e.ksm, 0);

		// Slot 1 has not been used, and slot 0 went to the tail at its last put, so the idle order
		// is 1, 0. Evicting clears the key without moving slot 0 to the front, which is why a is
		// next programmed into 1 and b into 0.
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), 0);
		EXPECT_EQ(e.last_call(), "evict 0");
		EXPECT_TRUE(e.slots[0].empty());
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), -ENOKEY);
		// No look-up finds it: it is programmed again, into the slot idle longest (1).
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 1);
		EXPECT_EQ(e.last_call(), "program 1");
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &b), 0);
		keyslot_manager_put_slot(e.ksm, 0);
		keyslot_manager_put_slot(e.ksm, 1);
	});
}

TEST(KeyslotManager, PassthroughManagers)
{
	run([] {
		test_engine e(0);
		struct blk_crypto_key a = make_key(60), b = make_key(61, 16);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &b), 0);
		EXPECT_TRUE(e.calls.empty());
		// Slot numbers mean nothing to this kind of manager, so even 7 is accepted silently, where
		// a manager with slots would warn.
		EXPECT_EQ(warnings_of([&] {
				  keyslot_manager_put_slot(e.ksm, 0);
				  keyslot_manager_put_slot(e.ksm, 7);
				  keyslot_manager_get_slot(e.ksm, 7);
			  }),
			  0);
		// The manager does not know where a key sits, so eviction goes to the driver with slot -1
		// and the driver's answer is passed on.
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), 0);
		EXPECT_EQ(e.calls, (std::vector<std::string>{"evict -1"}));
		e.fail_evict = -EIO;
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &a), -EIO);
		// Nothing to reprogram in a manager without slots.
		EXPECT_EQ(warnings_of([&] { keyslot_manager_reprogram_all_keys(e.ksm); }), 1);

		struct keyslot_mgmt_ll_ops none = {};
		struct keyslot_manager *bare =
			keyslot_manager_create_passthrough(nullptr, &none, 1, test_engine::all_modes, nullptr);
		ASSERT_NE(bare, nullptr);
		EXPECT_EQ(keyslot_manager_evict_key(bare, &a), 0);
		EXPECT_EQ(keyslot_manager_derive_raw_secret(bare, a.raw, 64, nullptr, 0), -EOPNOTSUPP);
		keyslot_manager_destroy(bare);
		keyslot_manager_destroy(nullptr);
	});
}

TEST(KeyslotManager, IntersectingCapabilities)
{
	run([] {
		// Each mask is indexed by mode and has the supported data unit sizes as its bits: 0x1000
		// is 4096 bytes and 0x0200 is 512.
		const unsigned int child_modes[4] = {0, 0x1000, 0x0200, 0xffffffff};
		test_engine parent(0, BLK_CRYPTO_FEATURE_STANDARD_KEYS | BLK_CRYPTO_FEATURE_WRAPPED_KEYS);
		test_engine child(4, BLK_CRYPTO_FEATURE_STANDARD_KEYS, child_modes);
		keyslot_manager_set_max_dun_bytes(child.ksm, 8);
		keyslot_manager_intersect_modes(parent.ksm, child.ksm);
		EXPECT_EQ(parent.ksm->features, BLK_CRYPTO_FEATURE_STANDARD_KEYS);
		EXPECT_EQ(parent.ksm->max_dun_bytes, 8u);
		// Masks are combined with AND. For mode 3 the child offers every bit, so the parent's own
		// 0x1e00 remains, which is 512, 1024, 2048 and 4096 added together.
		const unsigned int want[4] = {0, 0x1000, 0x0200, 0x1e00};
		for (int m = 0; m < 4; m++)
			EXPECT_EQ(parent.ksm->crypto_mode_supported[m], want[m]) << m;
		// A smaller parent width stays.
		keyslot_manager_set_max_dun_bytes(parent.ksm, 4);
		keyslot_manager_intersect_modes(parent.ksm, child.ksm);
		EXPECT_EQ(parent.ksm->max_dun_bytes, 4u);

		// A null child stands for a device that supports nothing, so features, width and masks
		// drop to zero and the support query then answers no.
		keyslot_manager_intersect_modes(parent.ksm, nullptr);
		EXPECT_EQ(parent.ksm->features, 0u);
		EXPECT_EQ(parent.ksm->max_dun_bytes, 0u);
		for (int m = 0; m < 4; m++)
			EXPECT_EQ(parent.ksm->crypto_mode_supported[m], 0u);
		EXPECT_FALSE(keyslot_manager_crypto_mode_supported(parent.ksm, BLK_ENCRYPTION_MODE_AES_256_XTS, 1, 4096,
								   false));
	});
}

TEST(KeyslotManager, WhichKeysAnEngineCanTake)
{
	run([] {
		const unsigned int modes[4] = {0, 0x1000, 0x0200, 0};
		test_engine std_only(2, BLK_CRYPTO_FEATURE_STANDARD_KEYS, modes);
		test_engine wrapped_only(2, BLK_CRYPTO_FEATURE_WRAPPED_KEYS, modes);
		keyslot_manager_set_max_dun_bytes(std_only.ksm, 16);
		keyslot_manager_set_max_dun_bytes(wrapped_only.ksm, 16);
		// A width of 16 meets the limit and 17 exceeds it. For mode 1 a size of 2048 fails because
		// 0x1000 & 0x800 is zero; mode 3 has an empty mask. A null manager is a quiet no, not a
		// caller error. Mode 4 is one past the four-entry table, and neither 3000 nor 0 is a power
		// of two.
		struct {
			struct keyslot_manager *ksm;
			unsigned int mode, dun_bytes, dus;
			bool wrapped, want;
			int warnings;
		} cases[] = {
			{std_only.ksm, 1, 16, 4096, false, true, 0},
			{std_only.ksm, 1, 17, 4096, false, false, 0},
			{std_only.ksm, 1, 8, 2048, false, false, 0},
			{std_only.ksm, 2, 8, 512, false, true, 0},
			{std_only.ksm, 2, 8, 4096, false, false, 0},
			{std_only.ksm, 3, 8, 4096, false, false, 0},
			{std_only.ksm, 1, 8, 4096, true, false, 0},
			{wrapped_only.ksm, 1, 8, 4096, true, true, 0},
			{wrapped_only.ksm, 1, 8, 4096, false, false, 0},
			{nullptr, 1, 8, 4096, false, false, 0},
			// Caller errors: a warning each, and no.
			{std_only.ksm, 4, 8, 4096, false, false, 1},
			{std_only.ksm, 200, 8, 4096, false, false, 1},
			{std_only.ksm, 1, 8, 3000, false, false, 1},
			{std_only.ksm, 1, 8, 0, false, false, 1},
		};
		for (auto &c : cases) {
			bool got = true;
			int w = warnings_of([&] {
				got = keyslot_manager_crypto_mode_supported(c.ksm, (enum blk_crypto_mode_num)c.mode,
									    c.dun_bytes, c.dus, c.wrapped);
			});
			EXPECT_EQ(got, c.want) << c.mode << " " << c.dun_bytes << " " << c.dus << " " << c.wrapped;
			EXPECT_EQ(w, c.warnings) << c.mode << " " << c.dus;
		}
	});
}

TEST(KeyslotManager, OutOfRangeSlotsWarnAndChangeNothing)
{
	run([] {
		test_engine e(2);
		struct blk_crypto_key a = make_key(70);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		// The slots are 0 and 1, so 2 is the first bad number. -1U is what a negative result
		// becomes when it is passed on as a slot.
		EXPECT_EQ(warnings_of([&] {
				  keyslot_manager_get_slot(e.ksm, 2);
				  keyslot_manager_put_slot(e.ksm, 2);
				  keyslot_manager_put_slot(e.ksm, -1U);
			  }),
			  3);
		EXPECT_EQ(idle_count(e.ksm), 1);
		// A further reference on a slot nobody holds, and a put of it, are caller errors
		// too: each warns and the slot stays idle, linked once.
		EXPECT_EQ(warnings_of([&] { keyslot_manager_get_slot(e.ksm, 1); }), 1);
		EXPECT_EQ(idle_count(e.ksm), 1);
		EXPECT_EQ(warnings_of([&] { keyslot_manager_put_slot(e.ksm, 1); }), 1);
		EXPECT_EQ(idle_count(e.ksm), 1);
		keyslot_manager_put_slot(e.ksm, 0);
		EXPECT_EQ(idle_count(e.ksm), 2);
		EXPECT_EQ(warnings_of([&] { keyslot_manager_put_slot(e.ksm, 0); }), 1);
		EXPECT_EQ(idle_count(e.ksm), 2);
	});
}

TEST(KeyslotManager, ReprogrammingAfterAResetRestoresEveryKey)
{
	run([] {
		test_engine e(3);
		struct blk_crypto_key a = make_key(80), b = make_key(81), c = make_key(82);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &a), 0);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &b), 1);
		EXPECT_EQ(keyslot_manager_get_slot_for_key(e.ksm, &c), 2);
		keyslot_manager_put_slot(e.ksm, 1);
		// b had to be put first, or eviction would answer -EBUSY. a and c stay in use, which shows
		// that slots with users are restored as well.
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &b), 0);
		for (auto &s : e.slots)
			s.clear(); // the controller was reset
		e.calls.clear();
		keyslot_manager_reprogram_all_keys(e.ksm);
		// The walk skips slot 1, which holds no key after the eviction, and puts the others back
		// under their old numbers, so callers holding 0 and 2 need not be told.
		EXPECT_EQ(e.calls, (std::vector<std::string>{"program 0", "program 2"}));
		EXPECT_EQ(e.slots[0], bytes(a.raw, a.raw + 64));
		EXPECT_TRUE(e.slots[1].empty());
		EXPECT_EQ(e.slots[2], bytes(c.raw, c.raw + 64));
		// A failure warns and the walk goes on; counts and lists stay.
		e.fail_program = -EIO;
		e.calls.clear();
		EXPECT_EQ(warnings_of([&] { keyslot_manager_reprogram_all_keys(e.ksm); }), 2);
		EXPECT_EQ(e.calls.size(), 2u);
		EXPECT_EQ(idle_count(e.ksm), 1);
		keyslot_manager_put_slot(e.ksm, 0);
		keyslot_manager_put_slot(e.ksm, 2);
	});
}

TEST(KeyslotManager, DerivingARawSecretGoesToTheDriver)
{
	run([] {
		struct keyslot_mgmt_ll_ops ops = test_engine::ops;
		// The lambda captures nothing, so it converts to the plain function pointer that the table
		// holds. The XOR makes the output depend on the input: byte 3 becomes 3 ^ 0x5a, or 0x59.
		ops.derive_raw_secret = [](struct keyslot_manager *, const u8 *wrapped, unsigned int size, u8 *secret,
					   unsigned int secret_size) -> int {
			for (unsigned int i = 0; i < secret_size; i++)
				secret[i] = (u8)(wrapped[i % size] ^ 0x5a);
			return size == 64 ? 0 : -EINVAL;
		};
		struct keyslot_manager *ksm =
			keyslot_manager_create(nullptr, 1, &ops, BLK_CRYPTO_FEATURE_WRAPPED_KEYS, test_engine::all_modes, nullptr);
		u8 wrapped[64], secret[32];
		for (int i = 0; i < 64; i++)
			wrapped[i] = (u8)i;
		EXPECT_EQ(keyslot_manager_derive_raw_secret(ksm, wrapped, 64, secret, 32), 0);
		EXPECT_EQ(secret[3], 3 ^ 0x5a);
		EXPECT_EQ(keyslot_manager_derive_raw_secret(ksm, wrapped, 63, secret, 32), -EINVAL);
		keyslot_manager_destroy(ksm);
	});
}

} // namespace
