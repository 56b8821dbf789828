// The dentry-tree library on a mounted instance: link counts and times of link, unlink,
// rmdir and rename, lookups that find nothing, a superblock filled from a table, and the
// sharing rules of the get_tree helpers.
#include "vfs_fixture.h"

using namespace vfs_test;

namespace {

TEST(Libfs, LinkUnlinkRmdirRenameKeepTheLinkCounts)
{
	run_in_task([] {
		libtest fs;
		struct inode *root = fs.root->d_inode;
		struct dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
		struct dentry *other = fs.add(fs.root, "other", S_IFDIR | 0755);
		EXPECT_EQ(root->i_nlink, 4u); // ".", its entry in no parent, and two subdirectories' ".."
		struct dentry *file = fs.add(dir, "file", S_IFREG | 0644);

		// As the walk hands a new name over: looked up first, so hashed and negative.
		struct dentry *link = d_alloc_name(fs.root, "link");
		EXPECT_EQ(simple_lookup(root, link, 0), nullptr);
		EXPECT_EQ(simple_link(file, root, link), 0);
		EXPECT_EQ(file->d_inode->i_nlink, 2u);
		EXPECT_EQ(link->d_inode, file->d_inode);
		dput(link); // the creation's reference; simple_link pinned its own

		EXPECT_EQ(simple_rmdir(root, dir), -ENOTEMPTY);
		EXPECT_EQ(simple_unlink(dir->d_inode, file), 0);
		EXPECT_EQ(link->d_inode->i_nlink, 1u);
		d_delete(file);

		// A directory moved under another parent takes its ".." link along.
		struct dentry *target = d_alloc_name(other, "moved");
		EXPECT_EQ(simple_rename(root, dir, other->d_inode, target, RENAME_EXCHANGE), -EINVAL);
		EXPECT_EQ(simple_rename(root, dir, other->d_inode, target, 0), 0);
		d_move(dir, target);
		dput(target);
		EXPECT_EQ(root->i_nlink, 3u);
		EXPECT_EQ(other->d_inode->i_nlink, 3u);
		EXPECT_EQ(dir->d_parent, other);

		EXPECT_EQ(simple_rmdir(other->d_inode, dir), 0);
		EXPECT_EQ(other->d_inode->i_nlink, 2u);
		d_delete(dir);

		struct kstatfs st = {};
		EXPECT_EQ(simple_statfs(fs.root, &st), 0);
		EXPECT_EQ(st.f_type, (long)kLibtestMagic);
		EXPECT_EQ(st.f_bsize, 4096);
		EXPECT_EQ(st.f_namelen, 255);
	});
}

TEST(Libfs, LookupAddsANegativeEntryAndRefusesLongNames)
{
	run_in_task([] {
		libtest fs;
		std::string n255(255, 'x'), n256(256, 'x');
		struct dentry *ok = d_alloc_name(fs.root, n255.c_str());
		EXPECT_EQ(simple_lookup(fs.root->d_inode, ok, 0), nullptr);
		EXPECT_FALSE(d_unhashed(ok));
		EXPECT_TRUE(d_is_negative(ok));
		EXPECT_EQ(ok->d_op, &simple_dentry_operations);
		long before = dentry_count_sum();
		dput(ok); // never kept once unused
		EXPECT_EQ(dentry_count_sum(), before - 1);
		struct dentry *too_long = d_alloc_name(fs.root, n256.c_str());
		EXPECT_EQ(simple_lookup(fs.root->d_inode, too_long, 0), ERR_PTR(-ENAMETOOLONG));
		dput(too_long);
	});
}

struct tree_fs {
	static int fill(struct super_block *sb, struct fs_context *fc)
	{
		static const struct tree_descr files[] = {
			{nullptr}, {"one", nullptr, 0444}, {"two", nullptr, 0600}, {nullptr}, {"four", nullptr, 0644}, {""},
		};
		return simple_fill_super(sb, 0x54524545, files);
	}
	static int get_tree(struct fs_context *fc) { return get_tree_single(fc, fill); }
	static inline const struct fs_context_operations ops = {.get_tree = get_tree};
	static int init(struct fs_context *fc)
	{
		fc->ops = &ops;
		return 0;
	}
};
struct file_system_type tree_type = {.name = "treefs", .init_fs_context = tree_fs::init, .kill_sb = kill_litter_super};

TEST(Libfs, SuperblockFromATableSharedByEverySingleMount)
{
	run_in_task([] {
		struct fs_context *a = fs_context_for_mount(&tree_type, 0);
		struct fs_context *b = fs_context_for_mount(&tree_type, 0);
		std::string log = captured([&] { EXPECT_EQ(vfs_get_tree(a), 0); });
		EXPECT_NE(log.find("simple_fill_super: treefs passed in a files arraywith an index of 1!\n"),
			  std::string::npos)
			<< log;
		up_write(&a->root->d_sb->s_umount);
		EXPECT_EQ(vfs_get_tree(b), 0);
		up_write(&b->root->d_sb->s_umount);
		EXPECT_EQ(a->root->d_sb, b->root->d_sb);
		EXPECT_EQ(atomic_read(&a->root->d_sb->s_active), 2);

		struct {
			const char *name;
			unsigned long ino;
			umode_t mode;
		} want[] = {{"one", 1, S_IFREG | 0444}, {"two", 2, S_IFREG | 0600}, {"four", 4, S_IFREG | 0644}};
		for (auto &w : want) {
			struct qstr q = QSTR_INIT(w.name, (unsigned)strlen(w.name));
			struct dentry *d = d_hash_and_lookup(a->root, &q);
			ASSERT_NE(d, nullptr) << w.name;
			EXPECT_EQ(d->d_inode->i_ino, w.ino);
			EXPECT_EQ(d->d_inode->i_mode, w.mode);
			dput(d);
		}
		EXPECT_EQ(a->root->d_inode->i_ino, 1u);
		EXPECT_EQ(a->root->d_inode->i_nlink, 2u);
		EXPECT_EQ(vfs_get_tree(a), -EBUSY); // a context makes one tree
		put_fs_context(b);
		put_fs_context(a);
	});
}

TEST(Libfs, RemountChangesOnlyRemountableFlags)
{
	run_in_task([] {
		libtest fs;
		struct fs_context *fc = fs_context_for_reconfigure(fs.root, SB_NOSUID, SB_NOSUID);
		down_write(&fs.sb->s_umount);
		EXPECT_EQ(super_reconfigure(fc), -EINVAL);
		EXPECT_FALSE(fs.sb->s_flags & SB_NOSUID);
		fc->sb_flags = SB_RDONLY;
		fc->sb_flags_mask = SB_RDONLY;
		EXPECT_EQ(super_reconfigure(fc), 0);
		EXPECT_TRUE(sb_rdonly(fs.sb));
		up_write(&fs.sb->s_umount);
		put_fs_context(fc);
		// a read-only superblock freezes at once, and thaws back
		EXPECT_EQ(freeze_super(fs.sb), 0);
		EXPECT_EQ(fs.sb->s_writers.frozen, SB_FREEZE_COMPLETE);
		EXPECT_EQ(thaw_super(fs.sb), 0);
	});
}

} // namespace
