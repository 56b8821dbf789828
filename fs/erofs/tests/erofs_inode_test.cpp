// Inodes, data, directories, links and extended attributes of EROFS volumes: trees packed
// by mkfs.erofs read back and held to the source tree, and the shapes mkfs.erofs never
// writes (inodes across blocks, damaged directory blocks and attribute areas) written by
// the test's own image writer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "erofs_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/kdev_t.h>
#include <ombri/posix_acl.h>
#include <ombri/errno.h>

using namespace erofs_test;

namespace {


// The tree every mkfs.erofs variant packs: sizes around the block, a directory of 300
// names, a 254-byte name (mkfs.erofs 1.5 refuses one of 255), links of 10 and 4095 bytes, device nodes, a FIFO, a hard link,
// attributes of the three served prefixes, one of them on several files (stored shared)
// and one with an empty value, and access and default ACLs.
const std::string &rich_tree()
{
	// The tree is built once per process and shared by the tests that use it. Its random file
	// contents differ from run to run, so images must be compared with this very directory and not
	// with fixed digests.
	static std::string dir;
	if (dir.empty()) {
		std::string name255(254, 'n');
		// 4095 bytes is the longest link text Linux accepts, one less than PATH_MAX, which counts
		// the NUL.
		std::string t4095(4095, 't');
		// The owner is changed before the mode because chown may clear the set-user-ID bit that
		// 4750 sets. The hard link is made before the attributes are set, but both names share one
		// inode, so "hard" shows the attributes of "one" as well.
		dir = make_tree(
			"rich",
			"mkdir big sub && touch zero && printf x > one && head -c 4095 /dev/urandom > f4095 && "
			"head -c 4096 /dev/urandom > f4096 && head -c 4097 /dev/urandom > f4097 && "
			"head -c 1048576 /dev/urandom > mib && for i in $(seq 1 300); do echo $i > big/name$i; done && "
			"touch " + name255 + " && ln -s 0123456789 l10 && ln -s " + t4095 + " l4095 && "
			"mknod cdev c 1 3 && mknod bdev b 7 9 && mkfifo fifo && ln one hard && "
			"echo s > sub/f && for f in one f4095 sub/f; do setfattr -n user.shared -v same-value $f; done && "
			"setfattr -n user.mine -v own one && setfattr -n trusted.t -v tv f4096 && "
			"setfattr -n security.s -v sv f4097 && setfattr -n user.empty f4097 && "
			"chown 1234:5678 f4096 && chmod 4750 f4096 && setfacl -m u:1234:rw f4095 && "
			"setfacl -d -m u:1234:rx sub");
	}
	return dir;
}

std::string host_read(const std::string &path)
{
	std::vector<uint8_t> b = slurp(path);
	return std::string(b.begin(), b.end());
}

// The l-variants of the calls read a link's own attributes and not those of its target. A listing
// that fails gives an empty map, and a value that cannot be read is stored as an empty string.
std::map<std::string, std::string> host_xattrs(const std::string &path)
{
	std::map<std::string, std::string> out;
	char names[65536];
	ssize_t n = llistxattr(path.c_str(), names, sizeof(names));
	// The list is a run of NUL-terminated names, so each step skips one name and its NUL; with n
	// of 0 or -1 the loop does not run.
	for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1) {
		char value[65536];
		ssize_t v = lgetxattr(path.c_str(), names + i, value, sizeof(value));
		out[names + i] = std::string(value, v > 0 ? (size_t)v : 0);
	}
	return out;
}

} // namespace

TEST(ErofsInode, TreesPackedByMkfsReadBackAsTheSource)
{
	const std::string &src = rich_tree();
	const char *variants[] = {"", "-T0", "-Enoinline_data"};
	run([&] {
		for (const char *opts : variants) {
			SCOPED_TRACE(opts);
			// The option text becomes part of the image name, so each variant is packed into a
			// file of its own, such as rich-T0.img. The disk is declared before the mount so that
			// the mount is torn down first.
			disk_image di(mkfs(std::string("rich") + opts, opts, src));
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int checked = 0;
			for (auto &e : std::filesystem::recursive_directory_iterator(src)) {
				// Cuts the source directory and the slash after it, so that "<src>/sub/f" is
				// walked as "sub/f" from the volume's root.
				std::string rel = e.path().string().substr(src.size() + 1); // no link followed
				SCOPED_TRACE(rel);
				struct stat st;
				// The walk is made with no flags and so stops at a link itself; lstat does the
				// same on the host, and both sides describe the same object.
				ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
				int err;
				struct dentry *d = m.walk(rel, &err);
				ASSERT_TRUE(d) << err;
				struct inode *inode = d->d_inode;
				// The whole mode is compared, type bits and set-user-ID bit included.
				EXPECT_EQ(inode->i_mode, st.st_mode);
				EXPECT_EQ(inode->i_nlink, st.st_nlink);
				EXPECT_EQ(__kuid_val(inode->i_uid), st.st_uid);
				EXPECT_EQ(__kgid_val(inode->i_gid), st.st_gid);
				// A directory's size depends on how each filesystem stores its entries, so it is
				// not comparable with the host's.
				if (!S_ISDIR(st.st_mode))
					EXPECT_EQ(inode->i_size, st.st_size);
				if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
					// The kernel and the C library pack device numbers differently; just the split
					// major and minor can be compared.
					EXPECT_EQ(MAJOR(inode->i_rdev), major(st.st_rdev));
					EXPECT_EQ(MINOR(inode->i_rdev), minor(st.st_rdev));
				}
				if (S_ISREG(st.st_mode))
					EXPECT_TRUE(m.read(rel) == host_read(e.path()));
				if (S_ISLNK(st.st_mode)) {
					std::string target = std::filesystem::read_symlink(e.path()).string();
					// The path walker's buffer is 256 bytes: the long link is held by prefix.
					std::string got = m.readlink(rel);
					// A prefix check alone would accept an empty result, so the length is checked
					// too: 10 bytes for l10, and 256 for l4095 where the buffer ends.
					EXPECT_EQ(got, target.substr(0, got.size()));
					EXPECT_EQ(got.size(), std::min<size_t>(target.size(), 256));
				}
				if (S_ISDIR(st.st_mode)) {
					// Names are kept in byte order, which is the set's.
					std::set<std::string> names;
					for (auto &c : std::filesystem::directory_iterator(e.path()))
						names.insert(c.path().filename().string());
					EXPECT_EQ(m.list(rel), std::vector<std::string>(names.begin(), names.end()));
				}
				std::map<std::string, std::string> want = host_xattrs(e.path());
				std::vector<std::string> names = m.xattr_names(rel);
				// Equal set sizes, together with finding each wanted name below, prove the two
				// sets equal without relying on the order in which the volume lists them.
				EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), want.size());
				for (auto &[name, value] : want) {
					EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
					EXPECT_EQ(m.xattr(rel, name), value) << name;
				}
				dput(d);
				checked++;
			}
			// The count guards against a tree that was laid out only in part: 8 entries from the
			// first commands, 300 in big, the long name, 2 links, 2 device nodes, the FIFO, the
			// hard link and sub/f make 316.
			EXPECT_EQ(checked, 316);
			// Missing names give -ENOENT (-2), also for a name that merely extends an existing one
			// by a letter. A component of 256 bytes is over the limit of 255 and gives
			// -ENAMETOOLONG (-36).
			EXPECT_EQ(m.list("nothing"), std::vector<std::string>{"error -2"});
			EXPECT_EQ(m.read("big/name300x"), "error -2");
			EXPECT_EQ(m.read(std::string(256, 'n')), "error -36");
		}
	});
}

TEST(ErofsInode, AttributePrefixesFollowOptionsAndCapabilities)
{
	run([&] {
		// One disk serves four mounts in turn. The inner scopes unmount each volume before the
		// next is mounted, since the options belong to a mount.
		disk_image di(mkfs("rich-x", "", rich_tree()));
		{
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			EXPECT_EQ(m.xattr_names("f4096"), std::vector<std::string>{"trusted.t"});
			{
				// Names under trusted. are listed only to a caller with CAP_SYS_ADMIN. Without it
				// the name is left out and the list is empty; the listing itself does not fail.
				cred_test::without_capability no_admin(CAP_SYS_ADMIN);
				EXPECT_EQ(m.xattr_names("f4096"), std::vector<std::string>{});
			}
			// -61 is -ENODATA: the prefix is served but the attribute is absent. "one" has other
			// attributes to search through, while "zero" has none at all.
			EXPECT_EQ(m.xattr("one", "user.nothing"), "error -61");
			EXPECT_EQ(m.xattr("zero", "user.shared"), "error -61");
			EXPECT_EQ(m.xattr_names("zero"), std::vector<std::string>{});
			// A buffer one byte short of the value, and the size alone.
			struct dentry *d;
			int e;
			ASSERT_TRUE((d = m.walk("one", &e)));
			char small[16];
			// "same-value" is 10 bytes long, so a buffer of 9 is refused and a null buffer of size
			// 0 asks for the length. A name of 256 bytes is over the limit and is refused with
			// -ERANGE before any question of whether it exists.
			EXPECT_EQ(erofs_getxattr(d->d_inode, EROFS_XATTR_INDEX_USER, "shared", small, 9), -ERANGE);
			EXPECT_EQ(erofs_getxattr(d->d_inode, EROFS_XATTR_INDEX_USER, "shared", nullptr, 0), 10);
			EXPECT_EQ(erofs_getxattr(d->d_inode, EROFS_XATTR_INDEX_USER, std::string(256, 'a').c_str(), nullptr, 0),
				  -ERANGE);
			// The shortest name on this file, "user.mine", needs 10 bytes with its NUL, so 8 bytes
			// are too few whichever name comes first.
			EXPECT_EQ(erofs_listxattr(d, small, 8), -ERANGE);
			dput(d);
		}
		{
			// Without ACLs their attributes are neither listed nor served.
			mount_of m(di.disk.bdev, "noacl");
			ASSERT_EQ(m.err, 0);
			std::vector<std::string> want = {"user.shared"};
			EXPECT_EQ(m.xattr_names("f4095"), want);
			// -95 is -EOPNOTSUPP, which differs from the -ENODATA of a missing attribute: with
			// ACLs off, the name itself is not served.
			EXPECT_EQ(m.xattr("f4095", "system.posix_acl_access"), "error -95");
			EXPECT_EQ(m.xattr("sub", "system.posix_acl_default"), "error -95");
		}
		{
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int e;
			struct dentry *d = m.walk("f4095", &e);
			ASSERT_TRUE(d);
			// The caller gets a reference to the ACL and must release it, as is done below.
			struct posix_acl *acl = erofs_get_acl(d->d_inode, ACL_TYPE_ACCESS);
			ASSERT_FALSE(IS_ERR_OR_NULL(acl));
			EXPECT_EQ(acl->a_count, 5u); // owner, user 1234, group, mask, other
			posix_acl_release(acl);
			// An ACL that is absent is a null pointer and no error, whereas a type that is neither
			// access nor default gives an error pointer.
			EXPECT_EQ(erofs_get_acl(d->d_inode, ACL_TYPE_DEFAULT), nullptr);
			EXPECT_EQ(erofs_get_acl(d->d_inode, 0), ERR_PTR(-EINVAL));
			dput(d);
		}
		mount_of m(di.disk.bdev, "nouser_xattr");
		ASSERT_EQ(m.err, 0);
		// Both attributes of "one" are user attributes, so nothing is left to list. f4097 loses
		// user.empty but keeps security.s, which shows that the option touches one prefix alone.
		EXPECT_EQ(m.xattr_names("one"), std::vector<std::string>{});
		EXPECT_EQ(m.xattr("one", "user.mine"), "error -95");
		std::vector<std::string> want = {"security.s"};
		EXPECT_EQ(m.xattr_names("f4097"), want);
		EXPECT_EQ(m.xattr("f4097", "security.s"), "sv");
	});
}

namespace {

constexpr uint16_t kDir = S_IFDIR | 0755, kReg = S_IFREG | 0644, kLnk = S_IFLNK | 0777;
// i_format of the layouts: flat plain, flat inline.
constexpr uint16_t kPlain = 0 << 1, kInline = 2 << 1;

// A root directory (nid 0, flat plain, one block at block 8) listing the given entries.
image_writer with_root(const std::vector<image_writer::dirent_spec> &entries)
{
	image_writer w;
	// Entries are stored in the order given, and look-up searches them by name, so callers must
	// pass names in byte order. The dot entries sort before letters and both point to the root,
	// nid 0. With one more entry the table takes 36 bytes and the names start at byte 36.
	std::vector<image_writer::dirent_spec> all = {{".", 0, 2}, {"..", 0, 2}};
	all.insert(all.end(), entries.begin(), entries.end());
	w.compact(0, kPlain, kDir, 4096, 8, 0, 2);
	w.dir_block(8 * 4096, all);
	return w;
}

} // namespace

TEST(ErofsInode, ExtendedInodeAcrossTwoBlocks)
{
	run([&] {
		for (uint64_t nid : {126u, 127u}) { // ends at the block's end; starts 32 bytes before it
			SCOPED_TRACE(nid);
			image_writer w = with_root({{"x", nid, 1}});
			// An extended inode is 64 bytes. Nid 126 starts at byte 8128 and ends exactly at 8192;
			// nid 127 starts at 8160, so its size and owner lie in block 1 while the time (offset
			// 32) and link count (offset 44) lie in block 2. The data is in block 9.
			w.extended(nid, kPlain, kReg, 5, 9, 1234567, 7654321, 1700000000, 7);
			memcpy(&w.img[9 * 4096], "hello", 5);
			disk_image di(w.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int e;
			struct dentry *d = m.walk("x", &e);
			ASSERT_TRUE(d) << e;
			// Both ids are over 65535, so they would not survive being cut to 16 bits.
			EXPECT_EQ(__kuid_val(d->d_inode->i_uid), 1234567u);
			EXPECT_EQ(__kgid_val(d->d_inode->i_gid), 7654321u);
			EXPECT_EQ(d->d_inode->i_nlink, 7u);
			EXPECT_EQ(d->d_inode->i_mtime.tv_sec, 1700000000);
			EXPECT_EQ(d->d_inode->i_size, 5);
			dput(d);
			EXPECT_EQ(m.read("x"), "hello");
		}
	});
}

TEST(ErofsInode, SymlinksInMemoryOrThroughPages)
{
	// The inode takes the first 32 bytes of its block, which leaves 4064 for inline text. A tail
	// of 4065 would cross into the next block and is refused. A size of 4096 has no tail at all,
	// so its text is read from the data block, as plain text is.
	const struct {
		const char *name;
		uint16_t format;
		uint32_t size;
		int err;
		bool fast;
	} cases[] = {
		{"inline text to the block's end", kInline, 4064, 0, true},
		{"inline text one byte past it", kInline, 4065, -EUCLEAN, false},
		{"inline 4095 bytes", kInline, 4095, -EUCLEAN, false},
		{"inline 4096 bytes", kInline, 4096, 0, false},
		{"plain 4095 bytes", kPlain, 4095, 0, false},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			// The link at nid 128: the first slot of block 2, its text right after it.
			image_writer w = with_root({{"l", 128, 7}});
			w.compact(128, c.format, kLnk, c.size, 10);
			std::string text(c.size, 'q');
			// The distinct first letter makes a read that starts at the wrong offset visible.
			text[0] = 'A';
			// The text is written to both possible places, after the inode and in block 10, each
			// cut to the room there; the format decides which one is read.
			memcpy(&w.img[image_writer::at(128) + 32], text.data(), std::min<size_t>(c.size, 4064));
			memcpy(&w.img[10 * 4096], text.data(), std::min<size_t>(c.size, 4096));
			disk_image di(w.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			// The log is opened after the mount so that it captures what the look-up prints.
			rcu_log log;
			int e;
			struct dentry *d = m.walk("l", &e);
			EXPECT_EQ(d ? 0 : e, c.err);
			if (c.err)
				EXPECT_TRUE(has_line(log, "erofs_fill_symlink: inline data cross block boundary @ nid 128"));
			if (!d)
				continue;
			// The operations table tells the two routes apart: one for text kept in memory with
			// the inode, one for text read through the page cache.
			EXPECT_EQ(d->d_inode->i_op, c.fast ? &erofs_fast_symlink_iops : &erofs_symlink_iops);
			dput(d);
			EXPECT_EQ(m.readlink("l"), text.substr(0, 256));
		}
	});
}

TEST(ErofsInode, InlineFileOfWholeBlocksHasNoTail)
{
	run([&] {
		// 12288 bytes fill blocks 10 to 12 and leave no tail; 12289 bytes leave a single byte,
		// stored right after the inode.
		for (uint32_t size : {3u * 4096, 3u * 4096 + 1}) {
			SCOPED_TRACE(size);
			image_writer w = with_root({{"f", 128, 1}});
			w.compact(128, kInline, kReg, size, 10);
			std::string data(size, 0);
			// Each block shifts the letters by three, so blocks read in the wrong order show. Byte
			// 0 is 'a', byte 4096 is 'a' + 3 + 1 = 'e', and byte 12288 is 'a' + 9 + 3 = 'm'.
			for (uint32_t i = 0; i < size; i++)
				data[i] = (char)('a' + i / 4096 * 3 + i % 7);
			memcpy(&w.img[10 * 4096], data.data(), 3 * 4096);
			if (size % 4096) // the tail right after the inode
				memcpy(&w.img[image_writer::at(128) + 32], data.data() + 3 * 4096, size % 4096);
			disk_image di(w.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			EXPECT_TRUE(m.read("f") == data);
			int e;
			struct dentry *d = m.walk("f", &e);
			ASSERT_TRUE(d);
			struct address_space *mapping = d->d_inode->i_mapping;
			// File block 2 maps to disk block 10 + 2 = 12. Block 3 is past the end or is the
			// inline tail, which has no block of its own, so the answer is 0.
			EXPECT_EQ(mapping->a_ops->bmap(mapping, 2), 12u);
			EXPECT_EQ(mapping->a_ops->bmap(mapping, 3), 0u);
			dput(d);
		}
	});
}

TEST(ErofsInode, UnsupportedFormatsAndModes)
{
	// The layout sits above bit 0 of i_format, so layout 4 is stored as 8. Layout 3 is accepted at
	// look-up, and its data is not read here. The messages print the format in decimal and the
	// mode in octal.
	const struct {
		const char *name;
		uint16_t format, mode;
		int err;
		const char *line;
	} cases[] = {
		{"i_format bit 4", 0x10, kReg, -EOPNOTSUPP, "erofs_read_inode: unsupported i_format 16 of nid 128"},
		{"layout 3", 3 << 1, kReg, 0, nullptr},
		{"layout 4", 4 << 1, kReg, -EOPNOTSUPP, "erofs_read_inode: unsupported datalayout 4 of nid 128"},
		{"no file type", kPlain, 0644, -EUCLEAN, "erofs_read_inode: bogus i_mode (644) @ nid 128"},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			image_writer w = with_root({{"f", 128, 1}});
			w.compact(128, c.format, c.mode, 10, 10);
			disk_image di(w.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			int e;
			struct dentry *d = m.walk("f", &e);
			// The walk reports a bad inode through its error, since reading the inode is part of
			// looking up the name.
			EXPECT_EQ(d ? 0 : e, c.err);
			if (d)
				dput(d);
			if (c.line)
				EXPECT_TRUE(has_line(log, c.line));
		}
	});
}

TEST(ErofsInode, LookupReadsOnlyTheBlocksItsSearchVisits)
{
	run([&] {
		// The search compares the first names of blocks and starts at the middle of 0 to 2, block
		// 1. "a" sorts before "m" and moves to block 0; "y" sorts after it and moves to block 2.
		// Names must therefore ascend across blocks as well as within them.
		image_writer w;
		w.compact(0, kPlain, kDir, 3 * 4096, 8, 0, 2);
		w.dir_block(8 * 4096, {{".", 0, 2}, {"..", 0, 2}, {"a", 128, 1}});
		w.dir_block(9 * 4096, {{"m", 128, 1}, {"n", 128, 1}, {"o", 128, 1}});
		w.dir_block(10 * 4096, {{"x", 128, 1}, {"y", 128, 1}});
		w.compact(128, kPlain, kReg, 0, 0);
		disk_image di(w.img);
		const struct {
			const char *name;
			int err;
			std::vector<unsigned long> blocks_read;
		} cases[] = {
			{"m", 0, {1}},	  // the middle block's first name: no entry search
			{"n", 0, {1, 2}}, // sorts after "m": the last block is looked at too
			{"a", 0, {0, 1}},
			{"y", 0, {1, 2}},
			{"b", -ENOENT, {0, 1}},
			{"z", -ENOENT, {1, 2}},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			// Each case needs a new mount: pages cached by an earlier look-up would otherwise be
			// counted as read by this one.
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int e;
			struct dentry *d = m.walk(c.name, &e);
			EXPECT_EQ(d ? 0 : e, c.err);
			if (d)
				dput(d);
			std::vector<unsigned long> cached;
			for (unsigned long i = 0; i < 3; i++) {
				// find_get_page returns a page just if it is already cached and starts no read, so
				// the check does not disturb what it measures. It takes a reference, which is put
				// back at once.
				struct page *p = find_get_page(m.sb->s_root->d_inode->i_mapping, i);
				if (p) {
					cached.push_back(i);
					put_page(p);
				}
			}
			EXPECT_EQ(cached, c.blocks_read);
		}
	});
}

TEST(ErofsInode, ReaddirResumesAtTheNextWholeEntry)
{
	run([&] {
		image_writer w = with_root({{"a", 128, 1}, {"b", 128, 1}});
		w.compact(128, kPlain, kReg, 0, 0);
		disk_image di(w.img);
		mount_of m(di.disk.bdev, nullptr);
		ASSERT_EQ(m.err, 0);
		// Entries are 12 bytes, so the four of them start at 0, 12, 24 and 36. A position inside
		// an entry is rounded up: 13 resumes at 24, 35 at 36, and 37 at 48, where the table ends
		// and nothing is left.
		const struct {
			loff_t pos;
			std::vector<std::string> names;
		} cases[] = {
			{0, {".", "..", "a", "b"}}, {12, {"..", "a", "b"}}, {13, {"a", "b"}},
			{24, {"a", "b"}},	     {35, {"b"}},	      {36, {"b"}},
			{37, {}},		     {4096, {}},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.pos);
			struct file *f = m.open(".", O_RDONLY | O_DIRECTORY);
			ASSERT_FALSE(IS_ERR(f));
			struct collect {
				struct dir_context ctx;
				std::vector<std::string> names;
			} got;
			// The name comes with a length and is copied by it. Returning 0 asks for the next
			// entry.
			got.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) -> int {
				container_of(ctx, struct collect, ctx)->names.push_back(std::string(name, (size_t)len));
				return 0;
			};
			// The start position is set in the context, because iterate_shared is called directly
			// and takes it from there.
			got.ctx.pos = c.pos;
			EXPECT_EQ(f->f_op->iterate_shared(f, &got.ctx), 0);
			EXPECT_EQ(got.names, c.names);
			fput(f);
		}
	});
}

TEST(ErofsInode, DamagedDirectoryBlocksAreRefused)
{
	// An entry's name offset is the 16-bit field at byte 8 of its 12. Moving "aa" to 60 puts it
	// after "bb" at 53, and moving ".." to 40 puts it inside the 48-byte table. Look-up and
	// readdir have separate expected results because they do not check the same things.
	const struct {
		const char *name;
		std::function<void(image_writer &)> damage;
		int lookup_err, readdir_err;
	} cases[] = {
		{"as written", [](image_writer &) {}, 0, 0},
		{"name offset 5000", [](image_writer &w) { put_le(w.img, 8 * 4096 + 3 * 12 + 8, 5000, 2); }, -EUCLEAN,
		 -EUCLEAN},
		// Allowed as an offset, but the name before it then runs past 255 bytes: lookup
		// reads it to its NUL and finds no "bb", readdir refuses the name.
		{"name offset at the block's end", [](image_writer &w) { put_le(w.img, 8 * 4096 + 3 * 12 + 8, 4096, 2); },
		 -ENOENT, -EUCLEAN},
		{"name offset past the directory's end",
		 [](image_writer &w) {
			 put_le(w.img, image_writer::at(0) + 8, 52, 4); // the directory ends inside "bb"
		 },
		 -EUCLEAN, -EUCLEAN},
		{"descending name offsets", [](image_writer &w) { put_le(w.img, 8 * 4096 + 2 * 12 + 8, 60, 2); }, -EUCLEAN,
		 -EUCLEAN},
		{"name inside the entry table", [](image_writer &w) { put_le(w.img, 8 * 4096 + 1 * 12 + 8, 40, 2); },
		 -EUCLEAN, -EUCLEAN},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			// Entries ".", "..", "aa", "bb": names at 48, 49, 51, 53.
			image_writer w = with_root({{"aa", 128, 1}, {"bb", 128, 1}});
			w.compact(128, kPlain, kReg, 0, 0);
			c.damage(w);
			disk_image di(w.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			{
				// This log lives only for the look-up, so its message cannot be mistaken for one
				// that readdir prints below.
				rcu_log log;
				int e;
				struct dentry *d = m.walk("bb", &e);
				EXPECT_EQ(d ? 0 : e, c.lookup_err);
				if (d)
					dput(d);
				if (c.lookup_err == -EUCLEAN)
					EXPECT_TRUE(has_line(log, "find_target_block_classic: corrupted dir block 0 @ nid 0"));
			}
			rcu_log log;
			std::vector<std::string> names = m.list(".");
			if (c.readdir_err) {
				// -117 is -EUCLEAN. The list holds the error alone, without names from before the
				// damage.
				EXPECT_EQ(names, std::vector<std::string>{"error -117"});
				EXPECT_TRUE(has_line(log, "erofs_fill_dentries: bogus dirent @ nid 0"));
			} else {
				// The listing leaves out "." and "..", so "aa" and "bb" remain.
				EXPECT_EQ(names.size(), 2u);
			}
		}
	});
}

TEST(ErofsInode, AttributeAreasTooSmallForTheirHeader)
{
	// The area is 12 bytes of header plus 4 for each slot after the first: 12, 16 and 20 bytes for
	// counts of 1, 2 and 3. Two shared ids need 8 bytes, which do not fit into the 4 that a count
	// of 2 leaves. Equal ids are not merged, so the same name is listed twice.
	const struct {
		const char *name;
		uint16_t xattr_count;
		uint8_t shared_count;
		int err;
		std::vector<std::string> names;
		const char *line;
	} cases[] = {
		{"one slot: the header alone", 1, 0, -EOPNOTSUPP, {},
		 "init_inode_xattrs: xattr_isize 12 of nid 128 is not supported yet"},
		{"two slots, one inline entry", 2, 0, 0, {"user."}, nullptr},
		{"two slots, one shared id", 2, 1, 0, {"user.s"}, nullptr},
		{"two slots, two shared ids", 2, 2, -EUCLEAN, {}, "init_inode_xattrs: bogus xattr ibody @ nid 128"},
		{"three slots, two shared ids", 3, 2, 0, {"user.s", "user.s"}, nullptr},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			image_writer w = with_root({{"f", 128, 1}});
			w.compact(128, kPlain, kReg, 0, 0, c.xattr_count);
			// The area starts right after the 32-byte inode. The shared count is at byte 4 of its
			// header, and ids or inline entries begin at byte 12.
			size_t h = image_writer::at(128) + 32;
			w.img[h + 4] = c.shared_count;
			// With a name length of 0 the entry is its 4-byte header alone, which just fills the
			// second slot. It is listed as the bare prefix "user.".
			if (c.shared_count == 0) { // an inline entry of an empty name and value
				w.img[h + 12] = 0;
				w.img[h + 13] = EROFS_XATTR_INDEX_USER;
			}
			for (unsigned i = 0; i < c.shared_count; i++)
				put_le(w.img, h + 12 + 4 * i, 0, 4);
			// Shared entry 0 at the start of block 3: "user.s" = "v".
			w.img[3 * 4096] = 1;
			// An entry is the name length, the prefix index, a 16-bit value size, then the name
			// and the value. The prefix is stored as the index, so the name is just "s".
			w.img[3 * 4096 + 1] = EROFS_XATTR_INDEX_USER;
			put_le(w.img, 3 * 4096 + 2, 1, 2);
			w.img[3 * 4096 + 4] = 's';
			w.img[3 * 4096 + 5] = 'v';
			disk_image di(w.img);
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			rcu_log log;
			std::vector<std::string> names = m.xattr_names("f");
			if (c.err) {
				EXPECT_EQ(names, std::vector<std::string>{vfs_test::error_text(c.err)});
				// Reading a value after the failed listing gives the same error, so a bad area is
				// not taken for an empty one the second time.
				EXPECT_EQ(m.xattr("f", "user.s"), vfs_test::error_text(c.err));
			} else {
				EXPECT_EQ(names, c.names);
			}
			if (c.line)
				EXPECT_TRUE(has_line(log, c.line));
		}
	});
}
