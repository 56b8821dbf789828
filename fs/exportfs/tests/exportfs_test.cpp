// File handles: the default encoding's lengths and forms, decoding over tmpfs (its own
// handles) and over a file system whose dentries the cache has lost, where decoding must
// reconnect directories through get_parent and the default name search, and refuse a name
// that now belongs to another inode.
#include <gtest/gtest.h>

#include <string>

#include "export_fixture.h"
#include "../../../mm/tests/tmpfs_fixture.h"

#include <ombri/exportfs.h>
#include <ombri/namei.h>

using export_test::connected_only;
using export_test::exptest_mount;
using export_test::node;
using vfs_test::run_in_task;

namespace {

// The default encoding: a table of buffer lengths, with and without a parent.
TEST(Exportfs, DefaultEncodingLengthsAndForms)
{
	run_in_task([] {
		vfs_test::libtest fs;
		struct dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
		struct dentry *file = fs.add(dir, "file", S_IFREG | 0644);
		d_inode(file)->i_generation = 0x51;
		d_inode(dir)->i_generation = 0x52;
		const u32 ino = (u32)d_inode(file)->i_ino, dir_ino = (u32)d_inode(dir)->i_ino;
		struct {
			int len;
			bool parent;
			int type, len_after;
			u32 words[4];
		} cases[] = {
			{1, false, FILEID_INVALID, 2, {0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee}},
			{2, false, FILEID_INO32_GEN, 2, {ino, 0x51, 0xeeeeeeee, 0xeeeeeeee}},
			{3, false, FILEID_INO32_GEN, 2, {ino, 0x51, 0xeeeeeeee, 0xeeeeeeee}},
			{3, true, FILEID_INVALID, 4, {0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee}},
			{4, true, FILEID_INO32_GEN_PARENT, 4, {ino, 0x51, dir_ino, 0x52}},
		};
		for (auto &c : cases) {
			struct fid fid;
			memset(&fid, 0xee, sizeof(fid));
			int len = c.len;
			EXPECT_EQ(exportfs_encode_inode_fh(d_inode(file), &fid, &len, c.parent ? d_inode(dir) : nullptr),
				  c.type) << c.len << " " << c.parent;
			EXPECT_EQ(len, c.len_after) << c.len << " " << c.parent;
			for (int i = 0; i < 4; i++)
				EXPECT_EQ(fid.raw[i], c.words[i]) << c.len << " " << c.parent << " word " << i;
		}

		// Connectable: a file carries its parent, a directory never does.
		struct fid fid = {};
		int len = 4;
		EXPECT_EQ(exportfs_encode_fh(file, &fid, &len, 1), FILEID_INO32_GEN_PARENT);
		EXPECT_EQ(fid.raw[2], dir_ino);
		len = 4;
		EXPECT_EQ(exportfs_encode_fh(dir, &fid, &len, 1), FILEID_INO32_GEN);
		EXPECT_EQ(len, 2);
		EXPECT_EQ(fid.raw[0], dir_ino);

		// No export operations: nothing decodes.
		struct vfsmount *mnt = vfs_create_mount(fs.fc);
		ASSERT_FALSE(IS_ERR(mnt));
		mnt->mnt_flags |= MNT_INTERNAL;
		int calls = 0;
		EXPECT_EQ(exportfs_decode_fh(mnt, &fid, 2, FILEID_INO32_GEN, nullptr, nullptr), ERR_PTR(-ESTALE));
		EXPECT_EQ(exportfs_decode_fh(mnt, &fid, 2, FILEID_INO32_GEN, connected_only, &calls), ERR_PTR(-ESTALE));
		mntput(mnt);
	});
}

// tmpfs's own three-word handle finds a file eight levels down again, connected.
TEST(Exportfs, TmpfsHandleDecodesToTheSameFile)
{
	run_in_task([] {
		tmpfs_test::tmpfs_mount m;
		struct dentry *d = dget(m.root());
		for (int i = 0; i < 8; i++) {
			std::string name = "d" + std::to_string(i);
			struct dentry *sub = tmpfs_test::new_entry(d, name.c_str());
			ASSERT_EQ(d_inode(d)->i_op->mkdir(d_inode(d), sub, 0755), 0);
			dput(d);
			d = sub;
		}
		struct dentry *file = tmpfs_test::new_entry(d, "f");
		ASSERT_EQ(d_inode(d)->i_op->create(d_inode(d), file, 0644, true), 0);
		dput(d);

		struct fid fid = {};
		int len = 5;
		EXPECT_EQ(exportfs_encode_fh(file, &fid, &len, 0), FILEID_INO32_GEN);
		EXPECT_EQ(len, 3);
		int calls = 0;
		struct dentry *found = exportfs_decode_fh(m.mnt, &fid, len, FILEID_INO32_GEN, connected_only, &calls);
		ASSERT_FALSE(IS_ERR(found)) << PTR_ERR(found);
		EXPECT_EQ(d_inode(found), d_inode(file));
		EXPECT_EQ(found, file);
		EXPECT_EQ(calls, 1);
		dput(found);
		// Two words are not a tmpfs handle.
		EXPECT_EQ(exportfs_decode_fh(m.mnt, &fid, 2, FILEID_INO32_GEN, nullptr, nullptr), ERR_PTR(-ESTALE));
		dput(file);
	});
}

// Root 1 holds directory "a" (2) with directory "d" (3) and file "f" (5).
std::vector<node> small_tree()
{
	return {{1, 1, "", true}, {2, 1, "a", true}, {3, 2, "d", true}, {5, 2, "f", false}, {6, 1, "other", false}};
}

struct fid handle_of(const std::vector<std::string> &path, exptest_mount &m, int *len, int *type, int connectable)
{
	struct fid fid = {};
	struct dentry *d = m.walk(path);
	EXPECT_FALSE(IS_ERR(d));
	*len = 4;
	*type = exportfs_encode_fh(d, &fid, len, connectable);
	dput(d);
	return fid;
}

TEST(Exportfs, LostDirectoryIsReconnectedThroughItsParents)
{
	run_in_task([] {
		exptest_mount m(small_tree());
		int len, type;
		struct fid fid = handle_of({"a", "d"}, m, &len, &type, 1);
		EXPECT_EQ(type, FILEID_INO32_GEN);
		// Every dentry below the root is gone with its last use.
		EXPECT_TRUE(list_empty(&m.root()->d_subdirs)) << "the fixture keeps no dentries";

		// Without a callback the dentry comes as decoded: a disconnected alias.
		struct dentry *raw = exportfs_decode_fh(m.mnt, &fid, len, type, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(raw));
		EXPECT_TRUE(raw->d_flags & DCACHE_DISCONNECTED);
		EXPECT_TRUE(IS_ROOT(raw));
		dput(raw);

		int calls = 0;
		struct dentry *d = exportfs_decode_fh(m.mnt, &fid, len, type, connected_only, &calls);
		ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
		EXPECT_EQ(d_inode(d)->i_ino, 3u);
		EXPECT_FALSE(d->d_flags & DCACHE_DISCONNECTED);
		EXPECT_EQ(std::string((const char *)d->d_name.name), "d");
		EXPECT_EQ(std::string((const char *)d->d_parent->d_name.name), "a") << "found through the name search";
		EXPECT_EQ(d->d_parent->d_parent, m.root());
		EXPECT_FALSE(d->d_parent->d_flags & DCACHE_DISCONNECTED);
		dput(d);
	});
}

TEST(Exportfs, LostFileIsFoundAgainBelowItsParent)
{
	run_in_task([] {
		exptest_mount m(small_tree());
		int len, type;
		struct fid fid = handle_of({"a", "f"}, m, &len, &type, 1);
		EXPECT_EQ(type, FILEID_INO32_GEN_PARENT);
		int calls = 0;
		struct dentry *d = exportfs_decode_fh(m.mnt, &fid, len, type, connected_only, &calls);
		ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
		EXPECT_EQ(d_inode(d)->i_ino, 5u);
		EXPECT_EQ(std::string((const char *)d->d_name.name), "f");
		EXPECT_EQ(d->d_parent->d_parent, m.root());
		dput(d);

		// Without the parent in the handle there is no way back for a file.
		fid = handle_of({"a", "f"}, m, &len, &type, 0);
		EXPECT_EQ(exportfs_decode_fh(m.mnt, &fid, len, type, connected_only, &calls), ERR_PTR(-ESTALE));
	});
}

// The name found in the parent names another inode by the time of the look-up.
TEST(Exportfs, NameNowOfAnotherInodeIsStale)
{
	run_in_task([] {
		exptest_mount m(small_tree());
		m.t.nodes.push_back({7, 9, "f", false}); // the file that will take the name
		int len, type;
		struct fid fid = handle_of({"a", "f"}, m, &len, &type, 1);
		// The search for the file's name runs through the listing; the change comes with
		// the look-up of that name in "a" that follows it.
		bool swapped = false;
		m.t.before_lookup = [&](struct dentry *dir, struct dentry *dentry) {
			if (d_inode(dir)->i_ino != 2 || swapped)
				return;
			swapped = true;
			m.t.edit(5)->parent = 9;
			m.t.edit(7)->parent = 2;
		};
		int calls = 0;
		EXPECT_EQ(exportfs_decode_fh(m.mnt, &fid, len, type, connected_only, &calls), ERR_PTR(-ESTALE));
		EXPECT_TRUE(swapped);
	});
}

// A rename moves the directory into place after the name search and before the look-up:
// the look-up meets another dentry, and the directory counts as connected.
TEST(Exportfs, RenameBetweenSearchAndLookupCountsAsConnected)
{
	run_in_task([] {
		exptest_mount m({{1, 1, "", true}, {3, 1, "d", true}});
		int len, type;
		struct fid fid = handle_of({"d"}, m, &len, &type, 0);
		bool renamed = false;
		m.t.before_lookup = [&](struct dentry *dir, struct dentry *dentry) {
			if (renamed)
				return;
			renamed = true;
			m.t.edit(3)->name = "e";
			struct dentry *moved = lookup_one_len_unlocked("e", dir, 1);
			ASSERT_FALSE(IS_ERR(moved));
			dput(moved);
		};
		int calls = 0;
		struct dentry *d = exportfs_decode_fh(m.mnt, &fid, len, type, connected_only, &calls);
		ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
		EXPECT_TRUE(renamed);
		EXPECT_EQ(d->d_parent, m.root());
		EXPECT_EQ(std::string((const char *)d->d_name.name), "e");
		EXPECT_FALSE(d->d_flags & DCACHE_DISCONNECTED);
		dput(d);
	});
}

// A handle of a directory no longer in the tree, or of a number never given, is stale.
TEST(Exportfs, GoneOrUnknownIsStale)
{
	run_in_task([] {
		exptest_mount m(small_tree());
		int len, type;
		struct fid fid = handle_of({"a", "d"}, m, &len, &type, 0);
		m.t.edit(3)->parent = 42; // unlinked: no parent lists it any more
		int calls = 0;
		EXPECT_EQ(exportfs_decode_fh(m.mnt, &fid, len, type, connected_only, &calls), ERR_PTR(-ESTALE));
		fid.raw[0] = 99;
		EXPECT_EQ(exportfs_decode_fh(m.mnt, &fid, len, type, nullptr, nullptr), ERR_PTR(-ESTALE));
		fid.raw[0] = 2;
		fid.raw[1] = 8; // wrong generation
		EXPECT_EQ(exportfs_decode_fh(m.mnt, &fid, len, type, nullptr, nullptr), ERR_PTR(-ESTALE));
	});
}

} // namespace
