/*
 * Checks the per-uid user records: creating one, looking it up, counting its references and the
 * chain it hashes into. alloc_uid and find_user both hand out a reference that free_uid gives
 * back, and the cases keep these balanced. When the last reference goes, the record leaves the
 * table, and a later alloc_uid starts a new one from zero. The table is shared by the whole suite,
 * so a reference left over would be seen by later cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asm/host.h>
#include <ombri/sched_user.h>

namespace {

class UserAccounting : public ::testing::Test {
protected:
	static void SetUpTestSuite() { user_accounting_init(); }
};

TEST_F(UserAccounting, ConcurrentAllocGivesOneRecord)
{
	const kuid_t uid = KUIDT_INIT(4242);
	ASSERT_EQ(find_user(uid), nullptr);
	struct user_struct *got[2] = {};
	std::atomic<int> ready{0};
	std::vector<std::thread> cpus;
	for (int c = 0; c < 2; c++)
		cpus.emplace_back([&, c] {
			host_play_cpu((unsigned)c);
			ready++;
			// Each thread waits here for the other, so that the two alloc_uid calls race to insert
			// the same uid.
			while (ready.load() < 2) {
			}
			got[c] = alloc_uid(uid);
		});
	for (auto &t : cpus)
		t.join();
	ASSERT_NE(got[0], nullptr);
	EXPECT_EQ(got[0], got[1]);
	EXPECT_EQ(refcount_read(&got[0]->__count), 2u);

	// Exactly one record for the uid in its chain.
	int n = 0;
	for (struct hlist_node *p = uidhashentry(uid)->first; p; p = p->next)
		n += uid_eq(hlist_entry(p, struct user_struct, uidhash_node)->uid, uid);
	EXPECT_EQ(n, 1);
	free_uid(got[0]);
	free_uid(got[1]);
}

TEST_F(UserAccounting, LastFreeUnhashesAndANewRecordStartsZeroed)
{
	const kuid_t uid = KUIDT_INIT(1000);
	struct user_struct *u = alloc_uid(uid);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(refcount_read(&u->__count), 1u);
	EXPECT_EQ(u->ratelimit.interval, 250);
	EXPECT_EQ(u->ratelimit.burst, 100);
	EXPECT_EQ(u->ratelimit.flags, RATELIMIT_MSG_ON_RELEASE);
	// Made non-zero so that the checks after the second alloc_uid can tell a fresh record from a
	// stale one.
	atomic_set(&u->processes, 3);
	atomic_set(&u->sigpending, 2);

	struct user_struct *again = find_user(uid);
	EXPECT_EQ(again, u);
	free_uid(again);
	free_uid(u);
	EXPECT_EQ(find_user(uid), nullptr);

	u = alloc_uid(uid);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(atomic_read(&u->processes), 0);
	EXPECT_EQ(atomic_read(&u->sigpending), 0);
	free_uid(u);
	free_uid(nullptr); // nothing to drop: nothing happens
}

TEST_F(UserAccounting, FindNeverCreates)
{
	EXPECT_EQ(find_user(KUIDT_INIT(31337)), nullptr);
	EXPECT_EQ(find_user(KUIDT_INIT(31337)), nullptr);
}

TEST_F(UserAccounting, Buckets)
{
	// The expected values fit uid + (uid >> 7) cut to seven bits: 255 + 1 = 256 gives bucket 0.
	struct {
		uid_t uid;
		unsigned bucket;
	} cases[] = {{0, 0}, {127, 127}, {128, 1}, {255, 0}, {256, 2}};
	for (auto c : cases)
		EXPECT_EQ(uidhashentry(KUIDT_INIT(c.uid)) - uidhashentry(KUIDT_INIT(0)), (long)c.bucket) << c.uid;

	// Records land where the hash says: uid 128 shares bucket 1 with uid 1.
	struct user_struct *a = alloc_uid(KUIDT_INIT(128)), *b = alloc_uid(KUIDT_INIT(1));
	struct hlist_head *h = uidhashentry(KUIDT_INIT(1));
	// New records go in at the head of the chain, so b, allocated second, comes first.
	EXPECT_EQ(h->first, &b->uidhash_node);
	EXPECT_EQ(h->first->next, &a->uidhash_node);
	free_uid(a);
	free_uid(b);
	EXPECT_EQ(h->first, nullptr);
}

TEST_F(UserAccounting, RootIsStaticAndNeverLimited)
{
	struct user_struct *r = find_user(GLOBAL_ROOT_UID);
	EXPECT_EQ(r, &root_user);
	free_uid(r);
	EXPECT_GE(refcount_read(&root_user.__count), 1u);
	EXPECT_EQ(find_user(GLOBAL_ROOT_UID), &root_user);
	free_uid(&root_user);
	for (int i = 0; i < 1000; i++)
		ASSERT_TRUE(___ratelimit(&root_user.ratelimit, "test"));
}

} // namespace
