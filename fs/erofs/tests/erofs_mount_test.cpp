// Mounting images made by mkfs.erofs, some patched in their superblock: the refusals with
// the lines they print, options and what the mount table shows, remount, statfs.
#include <gtest/gtest.h>

#include "erofs_fixture.h"

#include <ombri/errno.h>

using namespace erofs_test;

namespace {

// Three inodes: the root, a file and a link.
const std::string &small_image()
{
	// The image is made on the first call and its path reused by every later one. Tests that patch
	// it change bytes returned by slurp(), so the file stays as made for the others.
	static std::string img;
	if (img.empty())
		img = mkfs("small", "-T0", make_tree("small", "echo hello > a && ln -s a l"));
	return img;
}


} // namespace

TEST(ErofsMount, SuperblockChecksRefuseWithTheirLines)
{
	std::vector<uint8_t> base = slurp(small_image());
	// Each patch edits the bytes of a whole image, and a null line leaves the log unchecked. The
	// refusal names only the unknown feature bits, in hex: 3 holds bit 1, which the case before it
	// mounts with, so the line says 2, and 0x80000001 gives 80000000.
	const struct {
		const char *name;
		std::function<void(std::vector<uint8_t> &)> patch;
		int err;
		const char *line; // with the device prefix
	} cases[] = {
		{"as made", [](std::vector<uint8_t> &) {}, 0, "mounted with opts: , root inode @ nid "},
		{"wrong magic", [](std::vector<uint8_t> &i) { i[kSbMagic] ^= 1; }, -EINVAL,
		 "erofs_read_superblock: cannot find valid erofs superblock"},
		{"blkszbits 9", [](std::vector<uint8_t> &i) { i[kSbBlkszbits] = 9; }, -EINVAL,
		 "erofs_read_superblock: blkszbits 9 isn't supported on this platform"},
		{"blkszbits 13", [](std::vector<uint8_t> &i) { i[kSbBlkszbits] = 13; }, -EINVAL,
		 "erofs_read_superblock: blkszbits 13 isn't supported on this platform"},
		{"zero padding known", [](std::vector<uint8_t> &i) { put_le(i, kSbFeatureIncompat, 1, 4); }, 0, nullptr},
		{"feature 2 unknown", [](std::vector<uint8_t> &i) { put_le(i, kSbFeatureIncompat, 3, 4); }, -EINVAL,
		 "check_layout_compatibility: unidentified incompatible feature 2, please upgrade kernel version"},
		{"feature bit 31", [](std::vector<uint8_t> &i) { put_le(i, kSbFeatureIncompat, 0x80000001u, 4); }, -EINVAL,
		 "check_layout_compatibility: unidentified incompatible feature 80000000, please upgrade kernel version"},
		{"name of 15 bytes", [](std::vector<uint8_t> &i) { memset(&i[kSbVolumeName], 'v', 15); }, 0, nullptr},
		{"name of 16 bytes", [](std::vector<uint8_t> &i) { memset(&i[kSbVolumeName], 'v', 16); }, -EUCLEAN,
		 "erofs_read_superblock: bad volume name without NIL terminator"},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			// Each case patches its own copy, so no damage carries over to the next one.
			std::vector<uint8_t> img = base;
			c.patch(img);
			disk_image di(img);
			// The log has to exist before the mount whose lines it collects. Locals go in reverse
			// order, so the mount ends before the disk under it does.
			rcu_log log;
			mount_of m(di.disk.bdev, nullptr);
			EXPECT_EQ(m.err, c.err);
			if (c.line)
				EXPECT_TRUE(has_line(log, "erofs: (device " + di.disk.name() + "): " + c.line));
		}
	});
	// The table compares with the macro, which would hold for any value; this pins the number
	// itself.
	EXPECT_EQ(-EUCLEAN, -117);
}

TEST(ErofsMount, RootThatIsNoDirectoryIsRefused)
{
	run([&] {
		uint64_t file_nid;
		{
			// The inner block ends this first mount and its disk before the patched image is
			// mounted.
			disk_image di(small_image());
			mount_of m(di.disk.bdev, nullptr);
			ASSERT_EQ(m.err, 0);
			int e;
			struct dentry *d = m.walk("a", &e);
			ASSERT_TRUE(d);
			// The inode number serves as the nid. It is read before dput(), after which the dentry
			// may no longer be used.
			file_nid = d->d_inode->i_ino;
			dput(d);
		}
		std::vector<uint8_t> img = slurp(small_image());
		// The root nid field is two bytes wide, so the file's nid must fit in 16 bits.
		put_le(img, kSbRootNid, file_nid, 2);
		disk_image di(img);
		rcu_log log;
		mount_of m(di.disk.bdev, nullptr);
		EXPECT_EQ(m.err, -EINVAL);
		EXPECT_TRUE(has_line(log, "rootino(nid " + std::to_string(file_nid) + ") is not a directory(i_mode 100644)"));
	});
}

TEST(ErofsMount, OptionsShownAndRefused)
{
	// Options apply from left to right and the last of a pair wins: "noacl,acl" shows acl. An
	// empty item between commas is skipped, and what isn't named keeps its default.
	const struct {
		const char *opts;
		int err;
		const char *shown;
		const char *line;
	} cases[] = {
		{nullptr, 0, ",user_xattr,acl,cache_strategy=readaround", nullptr},
		{"", 0, ",user_xattr,acl,cache_strategy=readaround", nullptr},
		{"cache_strategy=readahead,noacl", 0, ",user_xattr,noacl,cache_strategy=readahead", nullptr},
		{"nouser_xattr,,cache_strategy=disabled", 0, ",nouser_xattr,acl,cache_strategy=disabled", nullptr},
		{"noacl,acl,nouser_xattr,user_xattr", 0, ",user_xattr,acl,cache_strategy=readaround", nullptr},
		{"cache_strategy=foo", -EINVAL, nullptr, "erofs_build_cache_strategy: Unrecognized cache strategy \"foo\""},
		{"cache_strategy=", -EINVAL, nullptr, "Unrecognized mount option \"cache_strategy=\" or missing value"},
		{"bogus", -EINVAL, nullptr, "erofs_parse_options: Unrecognized mount option \"bogus\" or missing value"},
		{"acl=1", -EINVAL, nullptr, "Unrecognized mount option \"acl=1\" or missing value"},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.opts ? c.opts : "(none)");
			disk_image di(small_image());
			rcu_log log;
			mount_of m(di.disk.bdev, c.opts);
			EXPECT_EQ(m.err, c.err);
			// A failed EXPECT_EQ doesn't stop the test, so the superblock is checked before use.
			if (c.shown && m.sb) {
				EXPECT_EQ(m.shown(), c.shown);
				EXPECT_TRUE(m.sb->s_flags & SB_RDONLY);
				// The comma matters: ",acl" is not found in ",noacl". The double negations reduce
				// a flag mask and a pointer to comparable truth values.
				EXPECT_EQ(!!(m.sb->s_flags & SB_POSIXACL), !!strstr(c.shown, ",acl"));
			}
			if (c.line)
				EXPECT_TRUE(has_line(log, c.line));
		}
	});
}

TEST(ErofsMount, RemountKeepsOptionsOnRefusalAndStaysReadOnly)
{
	run([&] {
		disk_image di(small_image());
		mount_of m(di.disk.bdev, "nouser_xattr,noacl");
		ASSERT_EQ(m.err, 0);
		// Zero flags ask for a writable mount; the remount has to put SB_RDONLY back.
		int flags = 0;
		// The valid user_xattr comes before the bad word, so a parser that changed the live
		// options as it went would show here.
		EXPECT_EQ(m.remount(&flags, "user_xattr,bogus"), -EINVAL);
		EXPECT_EQ(m.shown(), ",nouser_xattr,noacl,cache_strategy=readaround");
		flags = 0;
		// The new options build on the current ones: nouser_xattr, not named here, survives from
		// the first mount.
		EXPECT_EQ(m.remount(&flags, "acl,cache_strategy=readahead"), 0);
		EXPECT_EQ(flags & SB_RDONLY, SB_RDONLY);
		EXPECT_EQ(m.shown(), ",nouser_xattr,acl,cache_strategy=readahead");
		EXPECT_TRUE(m.sb->s_flags & SB_POSIXACL);
	});
}

TEST(ErofsMount, StatfsReportsAFullVolume)
{
	run([&] {
		disk_image di(small_image());
		mount_of m(di.disk.bdev, nullptr);
		ASSERT_EQ(m.err, 0);
		struct kstatfs st = {};
		ASSERT_EQ(m.sb->s_op->statfs(m.sb->s_root, &st), 0);
		EXPECT_EQ((unsigned long)st.f_type, 0xE0F5E1E2ul);
		EXPECT_EQ(st.f_bsize, 4096);
		EXPECT_EQ(st.f_blocks, 1u); // mkfs.erofs packs this tree into one block
		EXPECT_EQ(st.f_bfree, 0u);
		EXPECT_EQ(st.f_bavail, 0u);
		// This is 2^64 - 1, the largest 64-bit count; the free count below is that minus the
		// inodes in use.
		EXPECT_EQ(st.f_files, 18446744073709551615ull);
		EXPECT_EQ(st.f_ffree, 18446744073709551612ull); // three inodes
		EXPECT_EQ(st.f_namelen, 255);
		// The first word of the id is the encoded device number, cast because the field is signed.
		EXPECT_EQ((u32)st.f_fsid.val[0], new_encode_dev(di.disk.bdev->bd_dev));
		EXPECT_EQ(st.f_fsid.val[1], 0);
	});
}

TEST(ErofsMount, NewerLayoutsAreRefused)
{
	std::string tree = make_tree("newer", "yes erofs | head -c 200000 > f && echo tail > t");
	// The features are printed in hex, so "10" is bit value 16.
	const struct {
		const char *opts;
		const char *feature;
	} cases[] = {
		{"-zlz4 -C65536", "2"},
		{"--chunksize=8192", "4"},
		{"-zlz4 -Eztailpacking", "10"},
	};
	run([&] {
		for (auto &c : cases) {
			SCOPED_TRACE(c.opts);
			// The image name ends in the length of the options, 13, 16 and 20 here; two cases of
			// equal length would share a name.
			disk_image di(mkfs(std::string("newer") + std::to_string(strlen(c.opts)), c.opts, tree, true));
			rcu_log log;
			mount_of m(di.disk.bdev, nullptr);
			EXPECT_EQ(m.err, -EINVAL);
			EXPECT_TRUE(has_line(log, std::string("check_layout_compatibility: unidentified incompatible feature ") +
							  c.feature + ", please upgrade kernel version"));
		}
	});
}
