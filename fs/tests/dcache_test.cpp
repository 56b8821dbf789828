// The dentry cache on the host: the name hash, inline and external names and their
// sharing across renames, lookups, deletion, the splice loop check, parallel lookups of one
// missing name, and teardown with an entry still in use.
#include "vfs_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ombri/completion.h>
#include <ombri/wait.h>
#include "../dcache_internal.h"

using namespace vfs_test;

namespace {

// Names placed at the very end of a heap block: a load past the name's last byte would be
// caught by the address sanitizer.
struct tight_name {
	char *p;
	explicit tight_name(const char *s, bool nul)
	{
		size_t n = strlen(s) + (nul ? 1 : 0);
		p = static_cast<char *>(malloc(n ? n : 1));
		memcpy(p, s, n);
	}
	~tight_name() { free(p); }
};

TEST(NameHash, ValuesOfTheWordHashReadNoByteBeyondTheName)
{
	struct {
		const char *name;
		unsigned long salt;
		u32 hash;
	} cases[] = {
		{"", 0, 0x0},
		{"", 0x1000, 0x8864680b},
		{"abc", 0, 0x26923322},
		{"abc", 0x1000, 0x9e2dcb17},
		{"abcdefgh", 0, 0x53b6e476},         // one whole word, no partial one
		{"abcdefghi", 0, 0x32b2cf89},        // one past the word
		{"abcdefghijklmnop", 0, 0xa20b7019}, // two whole words
		{"abcdefghijklmnop", 0x1000, 0xf8dfb705},
	};
	for (auto &c : cases) {
		tight_name bare(c.name, false), terminated(c.name, true);
		unsigned len = (unsigned)strlen(c.name);
		EXPECT_EQ(full_name_hash((void *)c.salt, bare.p, len), c.hash) << c.name;
		EXPECT_EQ(hashlen_string((void *)c.salt, terminated.p), hashlen_create(c.hash, len)) << c.name;
	}
}

TEST(NameHash, ComponentHashStopsAtTheSlashAndDiffersByParent)
{
	EXPECT_EQ(hash_name(nullptr, "abc/def"), hashlen_create(0x26923322, 3));
	EXPECT_EQ(hash_name(nullptr, "abcdefgh/x"), hashlen_create(0x53b6e476, 8));
	EXPECT_NE(full_name_hash((void *)0x1000, "abc", 3), full_name_hash((void *)0x2000, "abc", 3));
}

TEST(Dentry, ShortNamesAreInlineLongOnesSharedAcrossRenames)
{
	run_in_task([] {
		libtest fs;
		std::string n31(31, 'a'), n32(32, 'b'), n40(40, 'c');
		struct dentry *d31 = fs.add(fs.root, n31.c_str(), S_IFREG | 0644);
		struct dentry *d32 = fs.add(fs.root, n32.c_str(), S_IFREG | 0644);
		struct dentry *d40 = fs.add(fs.root, n40.c_str(), S_IFREG | 0644);
		EXPECT_TRUE(d31->d_name.name == d31->d_iname);
		EXPECT_FALSE(d32->d_name.name == d32->d_iname);
		EXPECT_EQ(atomic_read(&dentry_external_name(d32)->u.count), 1);

		// d31 renamed onto the 40-byte name takes a reference on its record.
		d_move(d31, d40);
		EXPECT_TRUE(d31->d_name.name == d40->d_name.name);
		EXPECT_EQ(atomic_read(&dentry_external_name(d31)->u.count), 2);
		struct dentry *found = fs.lookup(fs.root, n40.c_str());
		EXPECT_EQ(found, d31);
		dput(found);
		// The target goes as an unlink lets it go, and its share of the record with it.
		dput(d40);
		EXPECT_EQ(atomic_read(&dentry_external_name(d31)->u.count), 1);
		// A later rename of the sharer onto the 32-byte name frees the 40-byte record.
		d_move(d31, d32);
		EXPECT_EQ(atomic_read(&dentry_external_name(d31)->u.count), 2);
		found = fs.lookup(fs.root, n32.c_str());
		EXPECT_EQ(found, d31);
		dput(found);
		dput(d32);
		EXPECT_EQ(atomic_read(&dentry_external_name(d31)->u.count), 1);
	});
}

TEST(Dentry, NameHashedBothWaysFindsTheSameEntry)
{
	run_in_task([] {
		libtest fs;
		struct dentry *d = fs.add(fs.root, "abc", S_IFREG | 0644);
		EXPECT_EQ(d->d_name.hash, full_name_hash(fs.root, "abc", 3));
		struct dentry *found = fs.lookup(fs.root, "abc");
		EXPECT_EQ(found, d);
		dput(found);
		EXPECT_EQ(fs.lookup(fs.root, "abd"), nullptr);
		EXPECT_EQ(fs.lookup(fs.root, "ab"), nullptr);
	});
}

TEST(Dentry, DeleteWithOtherUsersUnhashesWithOneMakesNegative)
{
	run_in_task([] {
		libtest fs;
		struct dentry *shared = fs.add(fs.root, "shared", S_IFREG | 0644);
		dget(shared);
		d_delete(shared);
		EXPECT_TRUE(d_unhashed(shared));
		EXPECT_NE(shared->d_inode, nullptr);
		dput(shared);

		struct dentry *alone = fs.add(fs.root, "alone", S_IFREG | 0644);
		d_delete(alone);
		EXPECT_FALSE(d_unhashed(alone));
		EXPECT_EQ(alone->d_inode, nullptr);
		EXPECT_TRUE(d_is_negative(alone));
		dput(alone);
		dput(shared);
	});
}

TEST(Dentry, SpliceOfADirectoryAliasAboveTheTargetIsALoop)
{
	run_in_task([] {
		libtest fs;
		struct dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
		std::string log = captured([&] {
			for (int i = 0; i < 12; i++) {
				struct dentry *below = d_alloc_name(dir, "below");
				ihold(dir->d_inode);
				struct dentry *res = d_splice_alias(dir->d_inode, below);
				EXPECT_EQ(res, ERR_PTR(-ELOOP));
				dput(below);
			}
		});
		EXPECT_EQ(count_of(log, "VFS: Lookup of 'below' in libtest libtest would have caused loop\n"), 10u)
			<< log;
	});
}

TEST(Dentry, SpliceOfADirectoryAliasElsewhereMovesIt)
{
	run_in_task([] {
		libtest fs;
		struct dentry *a = fs.add(fs.root, "a", S_IFDIR | 0755);
		struct dentry *b = fs.add(fs.root, "b", S_IFDIR | 0755);
		struct dentry *moved = fs.add(a, "m", S_IFDIR | 0755);
		struct dentry *target = d_alloc_name(a, "n");
		ihold(moved->d_inode);
		struct dentry *res = d_splice_alias(moved->d_inode, target);
		EXPECT_EQ(res, moved);
		EXPECT_EQ(moved->d_parent, a);
		EXPECT_EQ(std::string((const char *)moved->d_name.name), "n");
		dput(res);
		dput(target);
		(void)b;
	});
}

TEST(Dentry, ObtainAliasAndTmpfileAndParentOfRoot)
{
	run_in_task([] {
		libtest fs;
		EXPECT_EQ(d_obtain_alias(nullptr), ERR_PTR(-ESTALE));
		struct dentry *f = fs.add(fs.root, "f", S_IFREG | 0644);
		ihold(f->d_inode);
		struct dentry *alias = d_obtain_alias(f->d_inode);
		EXPECT_EQ(alias, f);
		dput(alias);

		int before = d_count(fs.root);
		struct dentry *p = dget_parent(fs.root);
		EXPECT_EQ(p, fs.root);
		EXPECT_EQ((int)d_count(fs.root), before + 1);
		dput(p);

		struct dentry *t = d_alloc_name(fs.root, "tmp");
		struct inode *inode = fs.make_inode(S_IFREG | 0600);
		inode->i_ino = 12345;
		d_tmpfile(t, inode);
		EXPECT_EQ(std::string((const char *)t->d_name.name), "#12345");
		EXPECT_EQ(t->d_name.len, 6u);
		EXPECT_EQ(inode->i_nlink, 0u);
		dput(t);
	});
}

// Two tasks look up one missing name in one directory at once: one gets the in-lookup
// entry and asks the file system, the other waits and gets its answer.
TEST(Dentry, ParallelLookupOfOneMissingNameAsksTheFileSystemOnce)
{
	machine_up();
	libtest *fs = nullptr;
	run_in_task([&] { fs = new libtest; });
	struct qstr name = QSTR_INIT("missing", 7);
	name.hash = full_name_hash(fs->root, "missing", 7);
	static DECLARE_COMPLETION(first_has_it);
	static DECLARE_COMPLETION(answer);
	std::atomic<int> fs_calls{0};
	struct dentry *got[2] = {};
	DECLARE_WAIT_QUEUE_HEAD(wq1);
	DECLARE_WAIT_QUEUE_HEAD(wq2);

	sim_task owner, waiter;
	owner.start(1, [&] {
		struct dentry *d = d_alloc_parallel(fs->root, &name, &wq1);
		EXPECT_TRUE(d_in_lookup(d));
		complete(&first_has_it);
		wait_for_completion(&answer);
		fs_calls++;
		struct dentry *res = simple_lookup(fs->root->d_inode, d, 0);
		EXPECT_EQ(res, nullptr);
		got[0] = d;
	});
	waiter.start(2, [&] {
		wait_for_completion(&first_has_it);
		got[1] = d_alloc_parallel(fs->root, &name, &wq2);
	});
	ASSERT_TRUE(wait_until([&] { return queued_on(&wq1) == 1; }));
	EXPECT_EQ(got[1], nullptr);
	complete(&answer);
	ASSERT_TRUE(owner.finish());
	ASSERT_TRUE(waiter.finish());
	EXPECT_EQ(fs_calls.load(), 1);
	EXPECT_EQ(got[1], got[0]);
	EXPECT_FALSE(d_in_lookup(got[1]));
	EXPECT_TRUE(d_is_negative(got[1]));
	run_in_task([&] {
		dput(got[0]);
		dput(got[1]);
		delete fs;
	});
}

// The owner drops its in-lookup entry without an answer: the waiter starts over and owns
// a lookup of its own.
TEST(Dentry, ParallelLookupWhoseOwnerGivesUpIsRetried)
{
	machine_up();
	libtest *fs = nullptr;
	run_in_task([&] { fs = new libtest; });
	struct qstr name = QSTR_INIT("gone", 4);
	name.hash = full_name_hash(fs->root, "gone", 4);
	static DECLARE_COMPLETION(first_has_it);
	static DECLARE_COMPLETION(give_up);
	struct dentry *first = nullptr, *second = nullptr;
	DECLARE_WAIT_QUEUE_HEAD(wq1);
	DECLARE_WAIT_QUEUE_HEAD(wq2);
	sim_task owner, waiter;
	owner.start(1, [&] {
		first = d_alloc_parallel(fs->root, &name, &wq1);
		complete(&first_has_it);
		wait_for_completion(&give_up);
		d_lookup_done(first);
		dput(first);
	});
	waiter.start(2, [&] {
		wait_for_completion(&first_has_it);
		second = d_alloc_parallel(fs->root, &name, &wq2);
	});
	ASSERT_TRUE(wait_until([&] { return queued_on(&wq1) == 1; }));
	complete(&give_up);
	ASSERT_TRUE(owner.finish());
	ASSERT_TRUE(waiter.finish());
	ASSERT_FALSE(IS_ERR_OR_NULL(second));
	EXPECT_TRUE(d_in_lookup(second));
	run_in_task([&] {
		d_lookup_done(second);
		dput(second);
		delete fs;
	});
}

TEST(Dentry, UnmountWithAnEntryInUseReportsItAndGoesOn)
{
	run_in_task([] {
		libtest fs;
		struct dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
		fs.add(dir, "free", S_IFREG | 0644);
		struct dentry *open = fs.add(dir, "open", S_IFREG | 0644);
		dget(open);
		unsigned long ino = open->d_inode->i_ino;
		long before = dentry_count_sum();
		std::string log = fs.umount_log();
		char want[160];
		snprintf(want, sizeof(want), "{i=%lx,n=open}  still in use (1) [unmount of libtest libtest]\n", ino);
		EXPECT_EQ(count_of(log, "BUG: Dentry "), 1u) << log;
		EXPECT_NE(log.find(want), std::string::npos) << log;
		EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos);
		EXPECT_NE(log.find("VFS: Busy inodes after unmount of libtest. Self-destruct in 5 seconds.  Have a nice "
				   "day...\n"),
			  std::string::npos);
		// Only "free" went: the open entry pins its parent, which pins the root.
		EXPECT_EQ(dentry_count_sum(), before - 1);
		EXPECT_EQ(d_count(open), 1u);
	});
}

} // namespace

namespace {

// Exchange swaps names of every storage kind between two directories; a snapshot taken
// before keeps the old name, sharing an external record until it is released.
TEST(Dentry, ExchangeSwapsInlineAndExternalNamesAndSnapshotsStay)
{
	run_in_task([] {
		libtest fs;
		struct dentry *a = fs.add(fs.root, "a", S_IFDIR | 0755);
		struct dentry *b = fs.add(fs.root, "b", S_IFDIR | 0755);
		std::string long1(33, 'L'), long2(45, 'M');
		struct {
			std::string n1, n2;
		} cases[] = {{"short1", "short2"}, {"short", long1}, {long1, "short"}, {long1, long2}};
		for (auto &c : cases) {
			struct dentry *x = fs.add(a, c.n1.c_str(), S_IFREG | 0644);
			struct dentry *y = fs.add(b, c.n2.c_str(), S_IFREG | 0644);
			struct inode *xi = x->d_inode, *yi = y->d_inode;
			struct name_snapshot snap;
			take_dentry_name_snapshot(&snap, x);
			d_exchange(x, y);
			EXPECT_EQ(std::string((const char *)x->d_name.name), c.n2) << c.n1;
			EXPECT_EQ(std::string((const char *)y->d_name.name), c.n1) << c.n1;
			EXPECT_EQ(x->d_name.len, c.n2.size());
			EXPECT_EQ(x->d_parent, b);
			EXPECT_EQ(y->d_parent, a);
			EXPECT_EQ(std::string((const char *)snap.name.name), c.n1);
			struct dentry *found = fs.lookup(b, c.n2.c_str());
			EXPECT_EQ(found, x);
			EXPECT_EQ(found ? found->d_inode : nullptr, xi);
			dput(found);
			found = fs.lookup(a, c.n1.c_str());
			EXPECT_EQ(found ? found->d_inode : nullptr, yi);
			dput(found);
			release_dentry_name_snapshot(&snap);
		}
	});
}

TEST(Dentry, ExactAliasRehashesAnUnhashedTwin)
{
	run_in_task([] {
		libtest fs;
		struct dentry *f = fs.add(fs.root, "twin", S_IFREG | 0644);
		d_drop(f);
		struct dentry *probe = d_alloc_name(fs.root, "twin");
		struct dentry *alias = d_exact_alias(probe, f->d_inode);
		EXPECT_EQ(alias, f);
		EXPECT_FALSE(d_unhashed(f));
		dput(alias);
		EXPECT_EQ(d_exact_alias(probe, f->d_inode), nullptr); // hashed now: not for reuse
		dput(probe);
	});
}

} // namespace
