// The dentry-tree library on a mounted instance: link counts and times of link, unlink,
// rmdir and rename, lookups that find nothing, a superblock filled from a table, and the
// sharing rules of the get_tree helpers; the buffer helpers, transaction and number files,
// decoding of 32-bit file handles and the addressability check.
#include "vfs_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/exportfs.h>
#include <ombri/module.h>
#include <ombri/mount.h>

#include <string>
#include <vector>

using namespace vfs_test;

namespace {

// A consumer that takes up to `room` entries and records them as "name:pos".
struct listing {
	struct dir_context ctx;
	int room;
	std::vector<std::string> seen;
};
int listing_actor(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	auto *l = container_of(ctx, struct listing, ctx);
	if (l->room == 0)
		return -EINVAL;
	l->room--;
	l->seen.push_back(std::string(name, (size_t)len) + ":" + std::to_string(pos) + ":" + std::to_string(type));
	return 0;
}
std::vector<std::string> read_dir(struct file *f, int room)
{
	listing l{{listing_actor, f->f_pos}, room, {}};
	EXPECT_EQ(f->f_op->iterate_shared(f, &l.ctx), 0);
	f->f_pos = l.ctx.pos;
	return l.seen;
}
using names = std::vector<std::string>;

TEST(Libfs, DirectoryReadingResumesAtItsCursor)
{
	run_in_task([] {
		libtest fs;
		struct dentry *dir = fs.add(fs.root, "d", S_IFDIR | 0755);
		// New entries go to the head of the list: a reader sees them newest first.
		fs.add(dir, "a", S_IFREG | 0644);
		fs.add(dir, "b", S_IFLNK | 0777, "a");
		fs.add(dir, "c", S_IFDIR | 0755);
		struct dentry *neg = d_alloc_name(dir, "negative");
		d_add(neg, nullptr);
		struct vfsmount *mnt = vfs_create_mount(fs.fc);
		ASSERT_FALSE(IS_ERR(mnt));
		struct file f = {};
		f.f_path = {mnt, dir};
		f.f_inode = dir->d_inode;
		f.f_op = &simple_dir_operations;
		ASSERT_EQ(f.f_op->open(dir->d_inode, &f), 0);

		// ".", "..", then names; the consumer takes four and refuses the fifth.
		EXPECT_EQ(read_dir(&f, 4), (names{".:0:4", "..:1:4", "c:2:4", "b:3:10"}));
		EXPECT_EQ(read_dir(&f, 4), (names{"a:4:8"}));
		EXPECT_EQ(read_dir(&f, 4), (names{}));
		// A name added behind the cursor is not seen by this reader; a new one from 0 sees it.
		fs.add(dir, "e", S_IFREG | 0644);
		EXPECT_EQ(read_dir(&f, 4), (names{}));

		struct {
			loff_t offset;
			int whence;
			loff_t result;
			names then;
		} seeks[] = {
			{0, SEEK_SET, 0, {".:0:4", "..:1:4", "e:2:8", "c:3:4", "b:4:10", "a:5:8"}},
			{2, SEEK_SET, 2, {"e:2:8", "c:3:4", "b:4:10", "a:5:8"}},
			{3, SEEK_SET, 3, {"c:3:4", "b:4:10", "a:5:8"}},
			{5, SEEK_SET, 5, {"a:5:8"}},
			{6, SEEK_SET, 6, {}},
			{9, SEEK_SET, 9, {}},
			{-1, SEEK_SET, -EINVAL, {}},
			{1, SEEK_END, -EINVAL, {}},
		};
		for (auto &s : seeks) {
			f.f_pos = 7; // somewhere else, so every seek moves
			EXPECT_EQ(f.f_op->llseek(&f, s.offset, s.whence), s.result) << s.offset;
			if (s.result >= 0)
				EXPECT_EQ(read_dir(&f, 10), s.then) << s.offset;
		}
		// Relative to where the reader is: from 3, one further is the fifth position.
		f.f_op->llseek(&f, 3, SEEK_SET);
		EXPECT_EQ(f.f_op->llseek(&f, 1, SEEK_CUR), 4);
		EXPECT_EQ(read_dir(&f, 1), (names{"b:4:10"}));
		EXPECT_EQ(f.f_op->llseek(&f, -5, SEEK_CUR), 0);
		EXPECT_EQ(f.f_op->llseek(&f, -6, SEEK_CUR), -EINVAL);

		EXPECT_EQ(f.f_op->read(&f, nullptr, 1, &f.f_pos), -EISDIR);
		EXPECT_EQ(f.f_op->fsync(&f, 0, 1, 0), 0);
		EXPECT_EQ(f.f_op->release(dir->d_inode, &f), 0);
		dput(neg);
		mntput(mnt);
	});
}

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
		// The root is a directory one can open and list.
		EXPECT_EQ(a->root->d_inode->i_op, &simple_dir_inode_operations);
		EXPECT_EQ(a->root->d_inode->i_fop, &simple_dir_operations);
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

TEST(Libfs, BufferHelpersStopAtTheEndAndRefuseNegativePositions)
{
	run_in_task([] {
		cred_test::user_memory um;
		const char from[] = "0123456789";
		auto to = um.alloc<char>(16);
		struct {
			loff_t pos;
			size_t count;
			ssize_t expect;
			loff_t pos_after;
		} cases[] = {
			{0, 4, 4, 4}, {8, 4, 2, 10}, {9, 1, 1, 10}, {10, 1, 0, 10}, {11, 1, 0, 11}, {3, 0, 0, 3}, {-1, 1, -EINVAL, -1},
		};
		for (auto &c : cases) {
			loff_t pos = c.pos;
			EXPECT_EQ(simple_read_from_buffer(to, c.count, &pos, from, 10), c.expect) << c.pos;
			EXPECT_EQ(pos, c.pos_after) << c.pos;
			char k[16];
			pos = c.pos;
			EXPECT_EQ(memory_read_from_buffer(k, c.count, &pos, from, 10), c.expect) << c.pos;
			EXPECT_EQ(pos, c.pos_after) << c.pos;
			char back[10] = {};
			pos = c.pos;
			EXPECT_EQ(simple_write_to_buffer(back, 10, &pos, um.str("abcd"), c.count), c.expect) << c.pos;
			EXPECT_EQ(pos, c.pos_after) << c.pos;
		}
		// Nothing copyable at all is a fault; a part that can be copied is returned.
		loff_t pos = 0;
		EXPECT_EQ(simple_read_from_buffer(um.end<char>(), 4, &pos, from, 10), -EFAULT);
		EXPECT_EQ(simple_read_from_buffer(um.end<char>() - 2, 4, &pos, from, 10), 2);
		EXPECT_EQ(pos, 2);
	});
}

TEST(Libfs, TransactionFileTakesOneRequestAndAnswersIt)
{
	run_in_task([] {
		cred_test::user_memory um;
		auto req = um.alloc<char>(4096);
		struct file f = {};
		EXPECT_EQ(simple_transaction_get(&f, req, 4088), ERR_PTR(-EFBIG));
		EXPECT_EQ(f.private_data, nullptr);
		memcpy(req.k, "question", 8);
		char *data = simple_transaction_get(&f, req, 4087);
		ASSERT_FALSE(IS_ERR(data));
		EXPECT_EQ(std::string(data, 8), "question");
		EXPECT_EQ(simple_transaction_get(&f, req, 8), ERR_PTR(-EBUSY));
		memcpy(data, "answer", 6);
		simple_transaction_set(&f, 6);
		auto out = um.alloc<char>(16);
		loff_t pos = 0;
		EXPECT_EQ(simple_transaction_read(&f, out, 16, &pos), 6);
		EXPECT_EQ(std::string(out.k, 6), "answer");
		EXPECT_EQ(simple_transaction_read(&f, out, 16, &pos), 0);
		EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);

		// Before any request there is nothing to read; a request from unreadable memory
		// still takes the file's one page.
		struct file g = {};
		pos = 0;
		EXPECT_EQ(simple_transaction_read(&g, out, 16, &pos), 0);
		EXPECT_EQ(simple_transaction_get(&g, um.end<char>(), 8), ERR_PTR(-EFAULT));
		EXPECT_EQ(simple_transaction_get(&g, req, 8), ERR_PTR(-EBUSY));
		EXPECT_EQ(simple_transaction_release(nullptr, &g), 0);
	});
}

u64 number_value;
int number_get(void *data, u64 *val)
{
	*val = *(u64 *)data;
	return 0;
}
int number_set(void *data, u64 val)
{
	*(u64 *)data = val;
	return 0;
}
DEFINE_SIMPLE_ATTRIBUTE(number_fops, number_get, number_set, "%llu\n");
DEFINE_SIMPLE_ATTRIBUTE_SIGNED(signed_fops, number_get, number_set, "%lld\n");
DEFINE_SIMPLE_ATTRIBUTE(read_only_fops, number_get, NULL, "%llu\n");

TEST(Libfs, NumberFilesParseAnyBaseAndReadOnlyTheFirst23Characters)
{
	run_in_task([] {
		cred_test::user_memory um;
		struct inode inode = {};
		inode.i_private = &number_value;
		struct open {
			struct file f = {};
			explicit open(struct inode *inode, const struct file_operations *fops)
			{
				f.f_op = fops;
				EXPECT_EQ(fops->open(inode, &f), 0);
			}
			~open() { f.f_op->release(nullptr, &f); }
			ssize_t write(cred_test::user_memory &um, const char *text)
			{
				loff_t pos = 0;
				return f.f_op->write(&f, um.str(text), strlen(text), &pos);
			}
			std::string read(cred_test::user_memory &um, loff_t *pos)
			{
				auto out = um.alloc<char>(32);
				ssize_t n = f.f_op->read(&f, out, 32, pos);
				return n < 0 ? "error " + std::to_string(n) : std::string(out.k, (size_t)n);
			}
		};
		open plain(&inode, &number_fops);
		struct {
			const char *text;
			ssize_t expect;
			u64 value;
		} writes[] = {
			{"0x10", 4, 16},
			{"017\n", 4, 15},
			{"abc", -EINVAL, 15},
			{"-5", -EINVAL, 15},
			// 21 zeros and 42 fill the 23 characters read, the rest is never looked at, and
			// the leading zero makes the number octal.
			{"00000000000000000000042junkjunkjunkjunkj", 40, 042},
			{"000000000000000000000042", 24, 4},
		};
		for (auto &w : writes) {
			EXPECT_EQ(plain.write(um, w.text), w.expect) << w.text;
			EXPECT_EQ(number_value, w.value) << w.text;
		}
		number_value = 42;
		loff_t pos = 0;
		EXPECT_EQ(plain.read(um, &pos), "42\n");
		// A read that goes on keeps the text it started with.
		number_value = 7;
		pos = 1;
		EXPECT_EQ(plain.read(um, &pos), "2\n");
		pos = 0;
		EXPECT_EQ(plain.read(um, &pos), "7\n");

		open sign(&inode, &signed_fops);
		EXPECT_EQ(sign.write(um, "-5"), 2);
		EXPECT_EQ(number_value, (u64)-5);
		pos = 0;
		EXPECT_EQ(sign.read(um, &pos), "-5\n");

		open ro(&inode, &read_only_fops);
		EXPECT_EQ(ro.write(um, "1"), -EACCES);
	});
}

// Inodes of a libtest instance found by number and generation, as a file system's
// get_inode would find them.
struct inode *handle_inodes[2];
struct inode *find_by_handle(struct super_block *sb, u64 ino, u32 gen)
{
	for (struct inode *inode : handle_inodes)
		if (inode && inode->i_sb == sb && inode->i_ino == ino && inode->i_generation == gen)
			return igrab(inode);
	return nullptr;
}

TEST(Libfs, ThirtyTwoBitFileHandlesDecodeByNumberAndGeneration)
{
	run_in_task([] {
		libtest fs;
		struct dentry *dir = fs.add(fs.root, "dir", S_IFDIR | 0755);
		struct dentry *file = fs.add(dir, "file", S_IFREG | 0644);
		dir->d_inode->i_generation = 5;
		file->d_inode->i_generation = 9;
		handle_inodes[0] = dir->d_inode;
		handle_inodes[1] = file->d_inode;
		struct fid fid = {};
		fid.i32.ino = (u32)file->d_inode->i_ino;
		fid.i32.gen = 9;
		fid.i32.parent_ino = (u32)dir->d_inode->i_ino;
		fid.i32.parent_gen = 5;

		auto decode = [&](bool parent, int len, int type) -> std::string {
			struct dentry *d = parent ? generic_fh_to_parent(fs.sb, &fid, len, type, find_by_handle)
						  : generic_fh_to_dentry(fs.sb, &fid, len, type, find_by_handle);
			if (!d)
				return "none";
			if (IS_ERR(d))
				return std::to_string(PTR_ERR(d));
			std::string name(d == file ? "file" : d == dir ? "dir" : "other");
			dput(d);
			return name;
		};
		struct {
			bool parent;
			int len, type;
			const char *expect;
		} cases[] = {
			{false, 1, FILEID_INO32_GEN, "none"},
			{false, 2, FILEID_INO32_GEN, "file"},
			{false, 4, FILEID_INO32_GEN_PARENT, "file"},
			{false, 2, 3, "-116"}, // a form these helpers do not know: stale
			{true, 2, FILEID_INO32_GEN_PARENT, "none"},
			{true, 4, FILEID_INO32_GEN, "-116"},
			{true, 4, FILEID_INO32_GEN_PARENT, "dir"},
			// Three words carry the parent's number alone: generation 0 is looked for.
			{true, 3, FILEID_INO32_GEN_PARENT, "-116"},
		};
		for (auto &c : cases)
			EXPECT_EQ(decode(c.parent, c.len, c.type), c.expect)
				<< c.parent << " " << c.len << " " << c.type;
		dir->d_inode->i_generation = 0;
		EXPECT_EQ(decode(true, 3, FILEID_INO32_GEN_PARENT), "dir");
		fid.i32.gen = 8; // an old generation of a reused number
		EXPECT_EQ(decode(false, 2, FILEID_INO32_GEN), "-116");
		handle_inodes[0] = handle_inodes[1] = nullptr;
	});
}

TEST(Libfs, AddressableBlockCounts)
{
	struct {
		unsigned int bits;
		u64 blocks;
		int expect;
	} cases[] = {
		{12, 0, 0},
		{8, 1, -EINVAL},
		{9, 1, 0},
		{12, 1, 0},
		{13, 1, -EINVAL},
		{12, 1ull << 61, 0},
		{12, (1ull << 61) + 1, -EFBIG},
		{9, ~0ull, 0},
		{10, 1ull << 63, 0},
		{10, (1ull << 63) + 1, -EFBIG},
	};
	for (auto &c : cases)
		EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.expect) << c.bits << " " << c.blocks;
}

} // namespace
