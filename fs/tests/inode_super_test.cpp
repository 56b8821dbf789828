// The inode cache and superblocks on the host: finding or creating one inode from two
// tasks, a creator that fails, numbers, the LRU and eviction, freezing and thawing, and
// the superblock shrinker's shares of a request.
#include "vfs_fixture.h"

#include <atomic>

#include <ombri/completion.h>
#include <ombri/list_lru.h>
#include <ombri/shrinker.h>

using namespace vfs_test;

namespace {

struct keyed {
	unsigned long key;
	std::atomic<int> sets{0};
};
int test_key(struct inode *inode, void *data) { return inode->i_ino == static_cast<keyed *>(data)->key; }
int set_key(struct inode *inode, void *data)
{
	auto *k = static_cast<keyed *>(data);
	inode->i_ino = k->key;
	k->sets++;
	return 0;
}

// Both tasks ask for one new inode: one makes it, the other sleeps until it is unlocked and
// gets the same inode with a reference of its own. If the maker fails instead, the waiter
// finds it gone and makes a fresh one.
TEST(InodeCache, TwoFindersOfOneNewInodeGetOneInode)
{
	machine_up();
	libtest *fs = nullptr;
	run_in_task([&] { fs = new libtest; });
	for (bool maker_fails : {false, true}) {
		keyed k{maker_fails ? 700UL : 600UL};
		static struct completion made;
		init_completion(&made);
		struct inode *got[2] = {};
		sim_task maker, finder;
		maker.start(1, [&] {
			got[0] = iget5_locked(fs->sb, k.key, test_key, set_key, &k);
			EXPECT_TRUE(got[0]->i_state & I_NEW);
			complete(&made);
		});
		ASSERT_TRUE(maker.finish());
		finder.start(2, [&] {
			got[1] = iget5_locked(fs->sb, k.key, test_key, set_key, &k);
			if (maker_fails)
				EXPECT_TRUE(got[1]->i_state & I_NEW);
		});
		settle();
		EXPECT_FALSE(finder.done()) << "the finder must wait for the new inode";
		run_in_task([&] {
			if (maker_fails)
				iget_failed(got[0]);
			else
				unlock_new_inode(got[0]);
		});
		ASSERT_TRUE(finder.finish());
		if (maker_fails) {
			EXPECT_NE(got[1], got[0]);
			EXPECT_EQ(k.sets.load(), 2);
			run_in_task([&] { unlock_new_inode(got[1]); });
		} else {
			EXPECT_EQ(got[1], got[0]);
			EXPECT_EQ(k.sets.load(), 1);
			EXPECT_EQ(atomic_read(&got[0]->i_count), 2);
			run_in_task([&] { iput(got[0]); });
		}
		run_in_task([&] { iput(got[1]); });
	}
	run_in_task([&] { delete fs; });
}

TEST(InodeCache, UniqueNumbersSkipHashedOnesOfTheSameSuperblock)
{
	run_in_task([] {
		libtest a, b;
		EXPECT_EQ(iunique(a.sb, 5), 6ul);
		struct inode *on_b = iget_locked(b.sb, 7);
		unlock_new_inode(on_b);
		EXPECT_EQ(iunique(a.sb, 5), 7ul); // another superblock's 7 does not count
		struct inode *on_a = iget_locked(a.sb, 8);
		unlock_new_inode(on_a);
		EXPECT_EQ(iunique(a.sb, 5), 9ul);
		iput(on_a);
		iput(on_b);
	});
}

struct evict_count {
	static inline std::atomic<int> evicted{0};
	static void evict(struct inode *inode)
	{
		evicted++;
		clear_inode(inode);
	}
};
const struct super_operations counting_ops = {
	.evict_inode = evict_count::evict,
	.statfs = simple_statfs,
};

TEST(InodeCache, LastReferenceCachesALinkedInodeAndEvictsAnUnlinkedOne)
{
	run_in_task([] {
		libtest fs;
		fs.sb->s_op = &counting_ops;
		struct inode *kept = iget_locked(fs.sb, 100);
		unlock_new_inode(kept);
		long unused = inode_unused_sum();
		int evicted = evict_count::evicted;
		iput(kept);
		EXPECT_EQ(inode_unused_sum(), unused + 1);
		EXPECT_EQ(evict_count::evicted, evicted);
		EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 1ul);

		// Found again, and released: it stays on the list and is marked for one more round.
		struct inode *again = ilookup(fs.sb, 100);
		EXPECT_EQ(again, kept);
		iput(again);
		EXPECT_TRUE(kept->i_state & I_REFERENCED);

		struct inode *gone = iget_locked(fs.sb, 101);
		unlock_new_inode(gone);
		clear_nlink(gone);
		iput(gone);
		EXPECT_EQ(evict_count::evicted, evicted + 1);
		EXPECT_EQ(ilookup(fs.sb, 101), nullptr);

	});
}

TEST(InodeCache, InsertOfALiveNumberIsBusy)
{
	run_in_task([] {
		libtest fs;
		struct inode *live = iget_locked(fs.sb, 200);
		unlock_new_inode(live);
		struct inode *dup = fs.make_inode(S_IFREG | 0644);
		dup->i_ino = 200;
		EXPECT_EQ(insert_inode_locked(dup), -EBUSY);
		iput(dup);
		iput(live);
	});
}

TEST(Superblock, FreezeAndThawLevels)
{
	run_in_task([] {
		libtest fs;
		int active = atomic_read(&fs.sb->s_active);
		EXPECT_EQ(thaw_super(fs.sb), -EINVAL);
		EXPECT_EQ(freeze_super(fs.sb), 0);
		EXPECT_EQ(fs.sb->s_writers.frozen, SB_FREEZE_COMPLETE);
		EXPECT_EQ(atomic_read(&fs.sb->s_active), active + 1);
		EXPECT_EQ(sb_start_write_trylock(fs.sb), 0);
		EXPECT_EQ(freeze_super(fs.sb), -EBUSY);
		EXPECT_EQ(thaw_super(fs.sb), 0);
		EXPECT_EQ(atomic_read(&fs.sb->s_active), active);
		EXPECT_EQ(sb_start_write_trylock(fs.sb), 1);
		sb_end_write(fs.sb);
	});
}

TEST(Superblock, WriterBlockedByAFreezeGoesOnAtTheThaw)
{
	machine_up();
	libtest *fs = nullptr;
	run_in_task([&] {
		fs = new libtest;
		EXPECT_EQ(freeze_super(fs->sb), 0);
	});
	sim_task writer;
	writer.start(2, [&] {
		sb_start_write(fs->sb);
		sb_end_write(fs->sb);
	});
	settle();
	EXPECT_FALSE(writer.done());
	run_in_task([&] { EXPECT_EQ(thaw_super(fs->sb), 0); });
	ASSERT_TRUE(writer.finish());
	run_in_task([&] { delete fs; });
}

// A superblock that was never born has nothing to freeze, and no thaw will come to give
// back the reference the freeze took.
TEST(Superblock, FreezeOfAnUnbornSuperblockKeepsNoReference)
{
	run_in_task([] {
		struct fs_context *fc = fs_context_for_mount(&libtest_fs_type, 0);
		struct super_block *sb = sget_fc(fc, nullptr, set_anon_super_fc);
		ASSERT_FALSE(IS_ERR(sb));
		up_write(&sb->s_umount);
		EXPECT_EQ(freeze_super(sb), 0);
		EXPECT_EQ(atomic_read(&sb->s_active), 1);
		EXPECT_EQ(thaw_super(sb), -EINVAL);
		down_write(&sb->s_umount);
		deactivate_locked_super(sb);
		put_fs_context(fc);
	});
}

TEST(Superblock, NodevTreesAreNewEachTimeAndTypesRegisterByWholeName)
{
	run_in_task([] {
		libtest a, b;
		EXPECT_NE(a.sb, b.sb);
		EXPECT_NE(a.sb->s_dev, b.sb->s_dev);
		EXPECT_EQ(MAJOR(a.sb->s_dev), 0u);

		static struct file_system_type ext = {.name = "libtestx", .kill_sb = kill_anon_super};
		static struct file_system_type same = {.name = "libtest", .kill_sb = kill_anon_super};
		ASSERT_EQ(register_filesystem(&libtest_fs_type), 0);
		EXPECT_EQ(register_filesystem(&same), -EBUSY);
		EXPECT_EQ(register_filesystem(&ext), 0);
		EXPECT_EQ(register_filesystem(&libtest_fs_type), -EBUSY);
		EXPECT_EQ(get_fs_type("libtest"), &libtest_fs_type);
		EXPECT_EQ(get_fs_type("libtest.sub"), nullptr); // no subtypes for this type
		EXPECT_EQ(get_fs_type("libtes"), nullptr);
		EXPECT_EQ(unregister_filesystem(&ext), 0);
		EXPECT_EQ(unregister_filesystem(&ext), -EINVAL);
		EXPECT_EQ(unregister_filesystem(&libtest_fs_type), 0);
	});
}

// 128 objects asked of 300 unused dentries and 100 unused inodes (401 with the one that
// keeps the total above 0): 95 + 1 dentries and 31 + 1 inodes are scanned.
TEST(Superblock, ShrinkerSharesARequestBetweenDentriesAndInodes)
{
	run_in_task([] {
		libtest fs;
		for (int i = 0; i < 300; i++) {
			char name[16];
			snprintf(name, sizeof(name), "n%d", i);
			struct dentry *d = d_alloc_name(fs.root, name);
			d_add(d, nullptr);
			dput(d);
		}
		for (unsigned long i = 0; i < 100; i++) {
			struct inode *inode = iget_locked(fs.sb, 1000 + i);
			unlock_new_inode(inode);
			iput(inode);
		}
		ASSERT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 300ul);
		ASSERT_EQ(list_lru_count(&fs.sb->s_inode_lru), 100ul);
		struct shrink_control sc = {};
		sc.gfp_mask = GFP_KERNEL;
		sc.nid = 0;
		EXPECT_EQ(fs.sb->s_shrink.count_objects(&fs.sb->s_shrink, &sc), 400ul);
		sc.nr_to_scan = 128;
		EXPECT_EQ(fs.sb->s_shrink.scan_objects(&fs.sb->s_shrink, &sc), 128ul);
		EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 300ul - 96);
		EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 100ul - 32);

		// Without __GFP_FS the scan must not enter the file system.
		sc.gfp_mask = GFP_NOFS;
		sc.nr_to_scan = 128;
		EXPECT_EQ(fs.sb->s_shrink.scan_objects(&fs.sb->s_shrink, &sc), SHRINK_STOP);
	});
}

} // namespace

namespace {

struct shrink_request : shrink_control {
	explicit shrink_request(unsigned long n)
	{
		*static_cast<shrink_control *>(this) = {};
		gfp_mask = GFP_KERNEL;
		nr_to_scan = n;
	}
};

// Entries used again since they were last scanned get one more round: a scan clears the
// marks and frees nothing, the next frees them. The same holds for inodes.
TEST(Reclaim, ReferencedEntriesAndInodesSurviveOneScan)
{
	run_in_task([] {
		libtest fs;
		struct dentry *d[4];
		for (int i = 0; i < 4; i++) {
			char name[8];
			snprintf(name, sizeof(name), "r%d", i);
			d[i] = d_alloc_name(fs.root, name);
			d_add(d[i], nullptr);
			dput(d[i]);
			struct dentry *again = fs.lookup(fs.root, name);
			EXPECT_EQ(again, d[i]);
			dput(again); // on the LRU already: marked referenced
			EXPECT_TRUE(d[i]->d_flags & DCACHE_REFERENCED);
		}
		struct inode *inode = iget_locked(fs.sb, 4242);
		unlock_new_inode(inode);
		iput(inode);
		inode = ilookup(fs.sb, 4242);
		iput(inode);
		ASSERT_TRUE(inode->i_state & I_REFERENCED);

		// one look at each: a rotated entry seen again in the same walk would be freed
		shrink_request sc(4);
		EXPECT_EQ(dcache_sb_scan(fs.sb, &sc), 0);
		EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 4ul);
		EXPECT_FALSE(d[0]->d_flags & DCACHE_REFERENCED);
		shrink_request sc_inodes(1);
		EXPECT_EQ(sb_inode_lru_prune(fs.sb, &sc_inodes), 0);
		EXPECT_FALSE(inode->i_state & I_REFERENCED);

		shrink_request again(16), again_inodes(16);
		EXPECT_EQ(dcache_sb_scan(fs.sb, &again), 4);
		EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 0ul);
		EXPECT_EQ(sb_inode_lru_prune(fs.sb, &again_inodes), 1);
		EXPECT_EQ(ilookup(fs.sb, 4242), nullptr);
	});
}

// Pruning below a directory frees every unused entry except the open file and the
// directories between it and the start (each child holds its parent).
TEST(Reclaim, SubtreePruneKeepsTheOpenFileAndItsAncestors)
{
	run_in_task([] {
		libtest fs;
		struct dentry *top = fs.add(fs.root, "top", S_IFDIR | 0755);
		struct dentry *mid = fs.add(top, "mid", S_IFDIR | 0755);
		struct dentry *open = fs.add(mid, "open", S_IFREG | 0644);
		struct dentry *side = fs.add(top, "side", S_IFDIR | 0755);
		fs.add(side, "leaf", S_IFREG | 0644);
		dget(open);
		// Unpinned below top, as an in-memory file system's unmount does, then pruned.
		d_genocide(top);
		long before = dentry_count_sum();
		shrink_dcache_parent(top);
		EXPECT_EQ(dentry_count_sum(), before - 2); // side and leaf
		EXPECT_EQ(fs.lookup(top, "side"), nullptr);
		struct dentry *m = fs.lookup(top, "mid");
		EXPECT_EQ(m, mid);
		dput(m);
		dput(open);
		shrink_dcache_parent(top);
		EXPECT_EQ(dentry_count_sum(), before - 4);
	});
}

} // namespace

namespace {

TEST(Superblock, EmergencyThawThawsEveryFrozenSuperblock)
{
	run_in_task([] {
		libtest a, b;
		EXPECT_EQ(freeze_super(a.sb), 0);
		int active = atomic_read(&b.sb->s_active);
		std::string log = captured([&] {
			emergency_thaw_all();
			flush_workqueue(system_wq);
		});
		EXPECT_NE(log.find("Emergency Thaw complete\n"), std::string::npos) << log;
		EXPECT_EQ(a.sb->s_writers.frozen, SB_UNFROZEN);
		EXPECT_EQ(b.sb->s_writers.frozen, SB_UNFROZEN);
		EXPECT_EQ(atomic_read(&b.sb->s_active), active);
		EXPECT_EQ(sb_start_write_trylock(a.sb), 1);
		sb_end_write(a.sb);
	});
}

} // namespace
