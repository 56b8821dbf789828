// Keyrings on the host: cycles and the nesting limit, replacing links and their charge,
// reading the links, names, searches and their errors, moves, restrictions, keys that share
// their first bytes and hash, and the collector dropping links to dead keys.
#include <cstring>
#include <string>
#include <vector>

#include "key_fixture.h"
#include <ombri/keys/user-type.h>

using namespace key_test;

namespace {

// Builds small trees of keyrings and links, moves, searches, restricts and reaps keys in them,
// checking the answers together with the links and the keyring's datalen, which counts 4 bytes for
// a link. The Keys fixture makes root-owned keys and keyrings and records them in made; TearDown
// drops those references, runs the collector and expects root's charge to be zero. A key that a
// case allocates by itself must therefore be pushed to made as well. The clock and the hash hook
// are shared, and the hook is cleared by the case that sets it.
constexpr key_perm_t kAll = KEY_POS_ALL | KEY_USR_ALL;

// Keys and keyrings made by one case, dropped and collected at its end.
class Keys : public ::testing::Test {
protected:
	// Holds one reference on each key, apart from those held by links, so a key stays readable
	// after it is unlinked. The order is that of creation, and the restriction case counts back
	// from the end.
	std::vector<struct key *> made;

	void SetUp() override { keys_up(); }
	void TearDown() override
	{
		run_in_task([&] {
			for (struct key *k : made)
				key_put(k);
		});
		made.clear();
		collect_all();
		EXPECT_TRUE((quota_of(0) == quota{0, 0}));
	}
	// A failed allocation is returned as an error pointer but not recorded, as TearDown would put
	// it.
	struct key *ring(const char *name, struct key *dest = nullptr)
	{
		struct key *k = keyring_alloc(name, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), kAll,
					      KEY_ALLOC_IN_QUOTA, nullptr, dest);
		EXPECT_FALSE(IS_ERR(k)) << name;
		if (!IS_ERR(k))
			made.push_back(k);
		return k;
	}
	// Expects the instantiation to succeed, so cases that want a rejected key or a refused link
	// allocate theirs by hand.
	struct key *key(const char *desc, const char *data = "v", struct key *dest = nullptr,
			struct key_type *type = &key_type_test)
	{
		struct key *k = key_alloc(type, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					  current_cred(), kAll, KEY_ALLOC_IN_QUOTA, nullptr);
		EXPECT_FALSE(IS_ERR(k)) << desc;
		if (IS_ERR(k))
			return k;
		made.push_back(k);
		EXPECT_EQ(key_instantiate_and_link(k, data, strlen(data), dest, nullptr), 0);
		return k;
	}
	// Read answers the size of all the links in bytes, whatever fits, so n / 4 is their number.
	// The buffer holds 64 serials and the keyring must not have more links than that.
	static std::vector<key_serial_t> links(struct key *keyring)
	{
		key_serial_t buf[64];
		long n = keyring->type->read(keyring, (char *)buf, sizeof(buf));
		return std::vector<key_serial_t>(buf, buf + n / 4);
	}
	// Folds the result into one number: a negative error, or the serial, which is at least 3. The
	// reference that the search returned is dropped here.
	static long search(struct key *keyring, const char *desc, bool nested = true,
			   struct key_type *type = &key_type_test)
	{
		key_ref_t r = keyring_search(make_key_ref(keyring, true), type, desc, nested);
		if (IS_ERR(r))
			return PTR_ERR(r);
		struct key *k = key_ref_to_ptr(r);
		key_serial_t s = k->serial;
		key_put(k);
		return s;
	}
};

TEST_F(Keys, CyclesAndTheNestingLimit)
{
	run_in_task([&] {
		struct key *a = ring("a");
		struct key *b = ring("b", a);
		// The cycle is refused at each distance: a into itself, a into its child b, and a into c,
		// two levels down.
		EXPECT_EQ(key_link(a, a), -EDEADLK);
		EXPECT_EQ(key_link(b, a), -EDEADLK);
		struct key *c = ring("c", b);
		EXPECT_EQ(key_link(c, a), -EDEADLK);

		// Six levels of keyrings below the one being linked are the most a search goes.
		for (int depth : {6, 7}) {
			struct key *top = ring("top");
			struct key *at = top;
			for (int i = 0; i < depth; i++)
				at = ring("lvl", at);
			struct key *target = ring("target");
			EXPECT_EQ(key_link(target, top), depth == 6 ? 0 : -ELOOP) << depth;
			// The refused link must leave the target empty: with six rings under top it holds one
			// link, with seven none.
			EXPECT_EQ(links(target).size(), depth == 6 ? 1u : 0u);
		}
	});
}

TEST_F(Keys, RelinkingChargesNothingAndAnEqualDescriptionReplaces)
{
	run_in_task([&] {
		struct key *r = ring("r");
		struct key *k1 = key("same", "one", r);
		EXPECT_EQ(r->datalen, 4);
		quota q = quota_of(0);
		// Linking the same key again puts it in the place it already has, so neither datalen nor
		// the charge moves.
		EXPECT_EQ(key_link(r, k1), 0);
		EXPECT_EQ(r->datalen, 4);
		EXPECT_TRUE(quota_of(0) == q);
		struct key *k2 = key("same", "two");
		// Same type and description as k1, so k2 takes over its link and the keyring stays at 4
		// bytes.
		EXPECT_EQ(key_link(r, k2), 0);
		EXPECT_EQ(r->datalen, 4);
		EXPECT_EQ(links(r), std::vector<key_serial_t>{k2->serial});
		key("other", "x", r);
		EXPECT_EQ(r->datalen, 8);
		// Links are matched by type and description, not by the key itself, so naming k1 removes
		// the link to k2. The second try finds neither, and "other" accounts for the 4 bytes left.
		EXPECT_EQ(key_unlink(r, k1), 0) << "k1's description is linked through k2";
		EXPECT_EQ(key_unlink(r, k1), -ENOENT);
		EXPECT_EQ(r->datalen, 4);
		EXPECT_EQ(key_unlink(k2, k1), -ENOTDIR);
		EXPECT_EQ(key_link(k2, k1), -ENOTDIR);
	});
}

TEST_F(Keys, ReadingTheLinks)
{
	run_in_task([&] {
		struct key *r = ring("r");
		for (const char *d : {"k1", "k2", "k3"})
			key(d, "v", r);
		key_serial_t buf[3] = {-1, -1, -1};
		// An 8 byte buffer takes two of the three serials, while the answer is the full 12 so that
		// a caller can learn the size it needs.
		EXPECT_EQ(r->type->read(r, (char *)buf, 8), 12);
		EXPECT_NE(buf[0], -1);
		EXPECT_NE(buf[1], -1);
		EXPECT_EQ(buf[2], -1) << "only what fits is written";
		EXPECT_EQ(r->type->read(r, nullptr, 0), 12);
		// 6 is not a multiple of the 4 bytes of a serial.
		EXPECT_EQ(r->type->read(r, (char *)buf, 6), -EINVAL);
		EXPECT_EQ(r->type->read(r, (char *)buf, 12), 12);
		EXPECT_NE(buf[2], -1);
		EXPECT_EQ(keyring_clear(r), 0);
		EXPECT_EQ(r->type->read(r, nullptr, 0), 0);
		EXPECT_EQ(r->datalen, 0);
	});
}

TEST_F(Keys, NamesWithALeadingDotAreNeverFound)
{
	run_in_task([&] {
		struct key *named = ring("named");
		ring(".x");
		struct key *found = keyring_find_named("named", false);
		EXPECT_EQ(found, named);
		if (!IS_ERR(found))
			key_put(found);
		EXPECT_EQ(PTR_ERR(keyring_find_named(".x", false)), -ENOKEY);
		EXPECT_EQ(PTR_ERR(keyring_find_named("none", false)), -ENOKEY);
		EXPECT_EQ(PTR_ERR(keyring_find_named(nullptr, false)), -EINVAL);
		EXPECT_EQ(PTR_ERR(keyring_find_named("named", true)), -ENOKEY) << "not a user keyring";
	});
}

TEST_F(Keys, SearchResultsAndErrors)
{
	run_in_task([&] {
		struct key *r = ring("r");
		struct key *inner = ring("inner", r);
		EXPECT_EQ(search(r, "nothing"), -EAGAIN);

		struct key *neg = key_alloc(&key_type_test, "neg", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					    current_cred(), kAll, KEY_ALLOC_IN_QUOTA, nullptr);
		ASSERT_FALSE(IS_ERR(neg));
		made.push_back(neg);
		// The link is made although the key is rejected, so that a search finds it and returns the
		// stored error instead of -EAGAIN.
		EXPECT_EQ(key_reject_and_link(neg, 60, EKEYREJECTED, r, nullptr), 0);
		EXPECT_EQ(search(r, "neg"), -EKEYREJECTED);

		struct key *old = key("old", "v", r);
		key_set_timeout(old, 5);
		EXPECT_EQ(search(r, "old"), old->serial);
		// Ten seconds on is past the timeout of 5, and the expired key is reported as such while
		// its link is still there.
		struct timespec64 t = {.tv_sec = ktime_get_real_seconds() + 10, .tv_nsec = 0};
		ASSERT_EQ(do_settimeofday64(&t), 0);
		EXPECT_EQ(search(r, "old"), -EKEYEXPIRED);

		struct key *deep = key("deep", "v", inner);
		EXPECT_EQ(search(r, "deep"), deep->serial);
		// Without nesting only r's own links are looked at, and "deep" is in inner.
		EXPECT_EQ(search(r, "deep", false), -EAGAIN);
		EXPECT_EQ(deep->last_used_at, t.tv_sec);
		key_revoke(inner);
		EXPECT_EQ(search(r, "deep"), -EAGAIN) << "nothing is found through a revoked keyring";

		EXPECT_EQ(PTR_ERR(keyring_search(make_key_ref(deep, true), &key_type_test, "x", true)),
			  -ENOTDIR);
	});
}

TEST_F(Keys, Moves)
{
	run_in_task([&] {
		struct key *a = ring("a");
		struct key *b = ring("b");
		struct key *k = key("k", "v", a);
		// Moving within one keyring succeeds and keeps the link, as the next move still finds it
		// in a.
		EXPECT_EQ(key_move(k, a, a, 0), 0);
		EXPECT_EQ(key_move(k, a, b, 0), 0);
		EXPECT_TRUE(links(a).empty());
		EXPECT_EQ(links(b), std::vector<key_serial_t>{k->serial});
		EXPECT_EQ(a->datalen, 0);
		EXPECT_EQ(b->datalen, 4);
		EXPECT_EQ(key_move(k, a, b, 0), -ENOENT);
		// An exclusive move onto a key of the same description fails and changes nothing.
		struct key *k2 = key("k", "w", a);
		EXPECT_EQ(key_move(k2, a, b, KEYCTL_MOVE_EXCL), -EEXIST);
		EXPECT_EQ(links(a), std::vector<key_serial_t>{k2->serial});
		EXPECT_EQ(links(b), std::vector<key_serial_t>{k->serial});
		// Without the exclusive flag k2 replaces the k of the same description, so b keeps one
		// link and 4 bytes.
		EXPECT_EQ(key_move(k2, a, b, 0), 0);
		EXPECT_EQ(links(b), std::vector<key_serial_t>{k2->serial});
		EXPECT_EQ(b->datalen, 4);
		// A keyring moved under itself is a cycle.
		struct key *c = ring("c", a);
		struct key *d = ring("d", c);
		// d lies inside c, so c would end up below itself. The refusal comes without the link in a
		// being lost.
		EXPECT_EQ(key_move(c, a, d, 0), -EDEADLK);
		EXPECT_EQ(links(a), std::vector<key_serial_t>{c->serial});
	});
}

// A restriction type of the tests': the text names a keyring whose presence is the check.
int restrict_by_key(struct key *, const struct key_type *, const union key_payload *, struct key *)
{
	// Allows any link: the cases are about loops of restrictions and the loss of their type, not
	// about the check.
	return 0;
}
// Reads the serial in decimal. The reference taken by key_lookup is kept in the restriction's key
// field, and a failed lookup passes its error on.
struct key_restriction *lookup_restriction(const char *params)
{
	struct key *key = key_lookup((key_serial_t)strtol(params, nullptr, 10));
	if (IS_ERR(key))
		return (struct key_restriction *)key;
	auto *r = (struct key_restriction *)kzalloc(sizeof(struct key_restriction), GFP_KERNEL);
	r->check = restrict_by_key;
	r->key = key;
	return r;
}
struct key_type key_type_restrictor = {
	.name = "restrictor",
	.lookup_restriction = lookup_restriction,
};

TEST_F(Keys, Restrictions)
{
	run_in_task([&] {
		ASSERT_EQ(register_key_type(&key_type_restrictor), 0);
		struct key *r = ring("r");
		// With neither a type nor a text the keyring refuses further links. A restriction can be
		// set once, hence -EEXIST on the second call.
		EXPECT_EQ(keyring_restrict(make_key_ref(r, true), nullptr, nullptr), 0);
		EXPECT_EQ(keyring_restrict(make_key_ref(r, true), nullptr, nullptr), -EEXIST);
		struct key *k = key("k");
		EXPECT_EQ(key_link(r, k), -EPERM);
		struct key *n = key_alloc(&key_type_test, "n", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
					  current_cred(), kAll, KEY_ALLOC_IN_QUOTA, nullptr);
		made.push_back(n);
		EXPECT_EQ(key_instantiate_and_link(n, "v", 1, r, nullptr), -EPERM);
		EXPECT_EQ(key_reject_and_link(n, 1, ENOKEY, r, nullptr), -EPERM);
		EXPECT_EQ(r->datalen, 0);

		// r already has a restriction, yet the answers are not -EEXIST: the type is looked up
		// before that is checked.
		EXPECT_EQ(keyring_restrict(make_key_ref(r, true), "no-such-type", "x"), -ENOKEY);
		EXPECT_EQ(keyring_restrict(make_key_ref(r, true), "keyring", "x"), -ENOENT);
		// k1 restricted by k2, then k2 by k1: a loop of restrictions.
		struct key *k1 = ring("k1"), *k2 = ring("k2");
		std::string s2 = std::to_string(k2->serial), s1 = std::to_string(k1->serial);
		EXPECT_EQ(keyring_restrict(make_key_ref(k1, true), "restrictor", s2.c_str()), 0);
		// k1 already names k2, so the reverse would close the loop; the refused call leaves k2
		// unrestricted.
		EXPECT_EQ(keyring_restrict(make_key_ref(k2, true), "restrictor", s1.c_str()), -EDEADLK);
		EXPECT_EQ(k2->restrict_link, nullptr);
		struct key *k3 = key("k3", "v", k1);
		EXPECT_EQ(links(k1), std::vector<key_serial_t>{k3->serial});
		EXPECT_EQ(keyring_restrict(make_key_ref(k3, true), nullptr, nullptr), -ENOTDIR);
	});
	// The type's restrictions become reject-all when it goes.
	run_in_task([&] { unregister_key_type(&key_type_restrictor); });
	// made holds r, k, n, k1, k2 and k3 in that order, so the third from the end is k1. A key
	// added to the case would shift this.
	struct key *k1 = made[made.size() - 3];
	ASSERT_NE(k1->restrict_link, nullptr);
	// The keyring stays restricted, but no longer points at the function or the key that came with
	// the type.
	EXPECT_EQ(k1->restrict_link->check, restrict_link_reject);
	EXPECT_EQ(k1->restrict_link->key, nullptr);
}

// Keys equal in type, tag, length, first six bytes and hash differ only past the packed
// word: both must be placed where a lookup finds them.
TEST_F(Keys, LongDescriptionsThatShareTheirHash)
{
	// The fixed hash ends in 1, so its low four bits already suit a key that is no keyring and it
	// is used unchanged.
	key_hash_hook = [](const struct keyring_index_key *, unsigned long *hash) {
		*hash = 0x5a5a5a5a5a5a5a51UL;
		return true;
	};
	run_in_task([&] {
		struct key *r = ring("r");
		std::vector<std::string> descs = {"abcdefghi1", "abcdefghi2", "abcdefghZ1", "abcdefgh",
						  "abcdefghijklmnopq1", "abcdefghijklmnopq2"};
		// More of them than one node holds, so the array must tell them apart by the
		// description bytes themselves.
		for (int i = 0; i < 40; i++) {
			char d[16];
			snprintf(d, sizeof(d), "abcdefg%03d", i);
			descs.push_back(d);
		}
		std::vector<key_serial_t> serials;
		for (const std::string &d : descs)
			serials.push_back(key(d.c_str(), "v", r, &key_type_user)->serial);
		// With the 40 added there are 46 descriptions, under the 64 that links can hold. A smaller
		// count would mean that one key was taken for another and replaced it.
		EXPECT_EQ(links(r).size(), descs.size());
		for (size_t i = 0; i < descs.size(); i++)
			EXPECT_EQ(search(r, descs[i].c_str(), false, &key_type_user), serials[i]) << descs[i];
		// Has the length, first six bytes and hash of keys that do exist, so only comparing the
		// whole description can tell that it is missing.
		EXPECT_EQ(search(r, "abcdefghi3", false, &key_type_user), -EAGAIN);
	});
	key_hash_hook = nullptr;
}

TEST_F(Keys, TheCollectorDropsLinksToDeadKeys)
{
	std::vector<struct key *> mine;
	static struct key_type doomed = {
		.name = "doomed",
		.preparse = test_preparse,
		.free_preparse = test_free_preparse,
		.instantiate = generic_key_instantiate,
		.destroy = test_destroy,
	};
	struct key *r = nullptr, *gone = nullptr, *stays = nullptr, *typed = nullptr;
	run_in_task([&] {
		ASSERT_EQ(register_key_type(&doomed), 0);
		r = ring("r");
		gone = key("gone", "v", r);
		stays = key("stays", "v", r);
		typed = key_alloc(&doomed, "t", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), kAll,
				  KEY_ALLOC_IN_QUOTA, nullptr);
		ASSERT_FALSE(IS_ERR(typed));
		made.push_back(typed);
		ASSERT_EQ(key_instantiate_and_link(typed, "p", 1, r, nullptr), 0);
		key_invalidate(gone);
		// Invalidating does not unlink: the dead key is still listed until the collector runs.
		EXPECT_EQ(links(r).size(), 3u);
	});
	collect_all();
	EXPECT_EQ(links(r).size(), 2u);
	// Unregistering drops the link to the typed key without a further collect_all, although made
	// still holds a reference on that key.
	run_in_task([&] { unregister_key_type(&doomed); });
	EXPECT_EQ(links(r), std::vector<key_serial_t>{stays->serial});
	EXPECT_EQ(r->datalen, 4);
}

} // namespace

namespace {

// A copy of a task's credentials holds references of its own on their keyrings: dropping
// the copy leaves the original's.
TEST_F(Keys, CopiedCredentialsCountTheirKeyrings)
{
	run_in_task([&] {
		struct key *session = ring("session");
		struct cred *with = prepare_creds();
		ASSERT_NE(with, nullptr);
		// The extra reference belongs to the new credentials from here on, making two with the one
		// in made.
		with->session_keyring = key_get(session);
		commit_creds(with);
		// Replaced credentials are released after a grace period, so the count is settled only
		// once the barrier returns.
		rcu_barrier();
		EXPECT_EQ(refcount_read(&session->usage), 2);

		struct cred *copy = prepare_creds();
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy->session_keyring, session);
		EXPECT_EQ(refcount_read(&session->usage), 3);
		abort_creds(copy);
		rcu_barrier();
		EXPECT_EQ(refcount_read(&session->usage), 2);

		struct cred *without = prepare_creds();
		ASSERT_NE(without, nullptr);
		// Gives up this copy's reference and clears the pointer, so that it is not dropped again
		// when the copy is freed. The count goes from 2 to 3 with the copy, back to 2 here, and to
		// 1 when the commit releases the former credentials.
		key_put(without->session_keyring);
		without->session_keyring = nullptr;
		commit_creds(without);
		rcu_barrier();
		EXPECT_EQ(refcount_read(&session->usage), 1);
	});
}

} // namespace

namespace {

// Links to revoked and expired keys stay for the collection delay, then go; an invalidated
// key's link goes at once.
TEST_F(Keys, ReapingWaitsForTheDelay)
{
	struct key *r = nullptr, *revoked = nullptr, *expired = nullptr;
	const time64_t t0 = 2000000000;
	run_in_task([&] {
		struct timespec64 t = {.tv_sec = t0, .tv_nsec = 0};
		ASSERT_EQ(do_settimeofday64(&t), 0);
		r = ring("r");
		revoked = key("revoked", "v", r);
		expired = key("expired", "v", r);
		key("kept", "v", r);
		key_revoke(revoked);
		// One second before the revocation, so the two delays end at different times: 300 s on,
		// the expired key is due at t0 + 299 and the revoked one at t0 + 300.
		expired->expiry = t0 - 1;
	});
	collect_all();
	EXPECT_EQ(links(r).size(), 3u) << "within the 300 s delay";
	run_in_task([&] {
		struct timespec64 t = {.tv_sec = t0 + 299, .tv_nsec = 0};
		ASSERT_EQ(do_settimeofday64(&t), 0);
	});
	collect_all();
	EXPECT_EQ(links(r).size(), 2u) << "the expired key's delay ran out first";
	run_in_task([&] {
		// Past t0 + 300, so the revoked key's link goes as well and only the live key remains, at
		// 4 bytes.
		struct timespec64 t = {.tv_sec = t0 + 301, .tv_nsec = 0};
		ASSERT_EQ(do_settimeofday64(&t), 0);
	});
	collect_all();
	EXPECT_EQ(links(r).size(), 1u);
	EXPECT_EQ(r->datalen, 4);
}

} // namespace
