// Overlay mounts over tmpfs layers (two lower directories and an upper with its work
// directory, all on one tmpfs): lookup through whiteouts, opaque directories and redirects,
// merged reading, removal and creation over whiteouts, and copy-up on open, each checked by
// looking at the real layers afterwards.
#include "overlay_fixture.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <ombri/file.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/capability.h>
#include <ombri/completion.h>
#include <ombri/ramfs.h>


using namespace vfs_test;

using ovl_test::overlay_fixture;
using vfs_test::error_text;

namespace {

using names_t = std::vector<std::string>;

TEST(Overlay, LookupHonoursWhiteoutsOpaqueDirectoriesAndRedirects)
{
	run_in_task([] {
		overlay_fixture o("ovl_lookup");
		// Lower layers: l1 above l2.
		for (const char *d : {"l2/x", "l2/x/b", "l2/y", "l2/y/b", "l2/d", "l1/d", "l1/op", "l2/op", "l1/x"})
			ASSERT_EQ(o.mkdir(d), 0) << d;
		for (const char *f : {"l2/x/b/from_xb", "l2/y/b/from_yb", "l2/d/low2", "l1/d/low1", "l2/op/hidden",
				      "l1/gone", "l2/gone", "l2/x/b/shared"})
			ASSERT_EQ(o.mknod(f, S_IFREG | 0644), 0) << f;
		// Upper: a whiteout over "gone", an opaque "op", a directory x/a redirected to b and
		// "abs" redirected to /y/b.
		ASSERT_EQ(o.mknod("u/gone", S_IFCHR, 0), 0);
		ASSERT_EQ(o.mkdir("u/op"), 0);
		ASSERT_EQ(o.setxattr("u/op", OVL_XATTR_OPAQUE, "y", 1), 0);
		ASSERT_EQ(o.mkdir("u/x"), 0);
		ASSERT_EQ(o.mkdir("u/x/a"), 0);
		ASSERT_EQ(o.setxattr("u/x/a", OVL_XATTR_REDIRECT, "b", 1), 0);
		ASSERT_EQ(o.mkdir("u/abs"), 0);
		ASSERT_EQ(o.setxattr("u/abs", OVL_XATTR_REDIRECT, "/y/b", 4), 0);
		ASSERT_EQ(o.mount(), 0);

		struct {
			const char *dir;
			names_t names;
		} cases[] = {
			{"m", {"d", "gone_none", "op", "x", "y", "abs"}},
			{"m/d", {"low2", "low1"}},
			{"m/op", {}},
			{"m/x/a", o.names("l2/x/b")},
			{"m/abs", o.names("l2/y/b")},
		};
		for (auto &c : cases) {
			names_t got = o.names(c.dir);
			if (std::string(c.dir) == "m") {
				// The root: the whiteout hides both lower "gone" files.
				std::map<std::string, int> seen;
				for (auto &n : got)
					seen[n]++;
				EXPECT_EQ(seen.count("gone"), 0u);
				for (const char *n : {"d", "op", "x", "y", "abs"})
					EXPECT_EQ(seen[n], 1) << n;
				continue;
			}
			EXPECT_EQ(got, c.names) << c.dir;
		}
		int err;
		o.stat("m/gone", &err);
		EXPECT_EQ(err, -ENOENT);
		o.stat("m/op/hidden", &err);
		EXPECT_EQ(err, -ENOENT);
		o.stat("m/abs/from_yb", &err);
		EXPECT_EQ(err, 0);
	});
}

TEST(Overlay, RedirectNotFollowedRefusesTheLookup)
{
	run_in_task([] {
		overlay_fixture o("ovl_nofollow");
		ASSERT_EQ(o.mkdir("l1/r"), 0);
		ASSERT_EQ(o.setxattr("l1/r", OVL_XATTR_REDIRECT, "s", 1), 0);
		ASSERT_EQ(o.mkdir("l2/r"), 0);
		ASSERT_EQ(o.mount(",redirect_dir=nofollow"), 0);
		std::string log = captured([&] {
			int err;
			o.stat("m/r", &err);
			EXPECT_EQ(err, -EPERM);
		});
		EXPECT_NE(log.find("overlayfs: refusing to follow redirect for (/r)"), std::string::npos) << log;
	});
}

TEST(Overlay, MergedReadingOrderTypesAndInodeNumbers)
{
	run_in_task([] {
		overlay_fixture o("ovl_readdir");
		ASSERT_EQ(o.mkdir("l2/dir"), 0);
		ASSERT_EQ(o.mkdir("l1/dir"), 0);
		ASSERT_EQ(o.mkdir("u/dir"), 0);
		for (const char *f : {"l2/dir/z2", "l2/dir/a2", "l2/dir/both", "l1/dir/m1", "l1/dir/wh"})
			ASSERT_EQ(o.mknod(f, S_IFREG | 0644), 0) << f;
		ASSERT_EQ(o.write("l2/dir/a2", "lower data"), 0);
		// The upper's "both" is a directory: one entry of the upper's type.
		ASSERT_EQ(o.mkdir("u/dir/both"), 0);
		ASSERT_EQ(o.mknod("u/dir/wh", S_IFCHR, 0), 0);
		ASSERT_EQ(o.mknod("u/dir/up", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mount(), 0);

		// Copy a2 up: its readdir number stays the one stat reports.
		ASSERT_EQ(o.write("m/dir/a2", "new", O_WRONLY), 0);
		auto entries = o.list("m/dir");
		names_t names;
		for (auto &e : entries)
			names.push_back(e.name);
		// The lowest layer's names in its order first, then the higher layers' new ones.
		std::vector<std::string> lowest;
		for (auto &n : o.names("l2/dir"))
			lowest.push_back(n);
		ASSERT_EQ(lowest.size(), 3u);
		names_t expect = lowest;
		expect.push_back("up");
		expect.push_back("m1");
		names_t tail(names.begin() + std::min<size_t>(3, names.size()), names.end());
		// The higher layers' names in the order read: upper first, then l1.
		names_t head(names.begin(), names.begin() + std::min<size_t>(3, names.size()));
		EXPECT_EQ(head, lowest);
		EXPECT_EQ(tail, names_t(expect.begin() + 3, expect.end()));
		for (auto &e : entries) {
			int err;
			struct overlay_fixture::st st = o.stat("m/dir/" + e.name, &err);
			ASSERT_EQ(err, 0) << e.name;
			EXPECT_EQ(e.ino, st.ino) << e.name;
			if (e.name == "both")
				EXPECT_EQ(e.type, (unsigned)DT_DIR);
		}
		// The copied-up file reports its lower number when every layer is on one tmpfs.
		int err;
		struct overlay_fixture::st lower = o.stat("l2/dir/a2", &err);
		struct overlay_fixture::st merged = o.stat("m/dir/a2", &err);
		EXPECT_EQ(merged.ino, lower.ino);
		EXPECT_EQ(o.read("m/dir/a2"), "newer data");
		// A merged directory counts one link.
		EXPECT_EQ(o.stat("m/dir", &err).nlink, 1u);
	});
}

TEST(Overlay, MergedDirectorySeeks)
{
	run_in_task([] {
		overlay_fixture o("ovl_seek");
		ASSERT_EQ(o.mkdir("l1/dir"), 0);
		ASSERT_EQ(o.mkdir("u/dir"), 0);
		ASSERT_EQ(o.mknod("l1/dir/f", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mount(), 0);
		struct file *f = filp_open(o.p("m/dir").c_str(), O_RDONLY | O_DIRECTORY, 0);
		ASSERT_FALSE(IS_ERR(f));
		struct {
			loff_t offset;
			int whence;
			loff_t expect;
		} cases[] = {
			{2, SEEK_SET, 2}, {1, SEEK_CUR, 3}, {-1, SEEK_CUR, 2}, {0, SEEK_END, -EINVAL}, {-5, SEEK_SET, -EINVAL},
		};
		for (auto &c : cases)
			EXPECT_EQ(vfs_llseek(f, c.offset, c.whence), c.expect) << c.offset << " " << c.whence;
		filp_close(f, nullptr);
	});
}

TEST(Overlay, RemovalAndCreationOverWhiteouts)
{
	run_in_task([] {
		overlay_fixture o("ovl_dirops");
		ASSERT_EQ(o.mknod("l1/file", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mkdir("l1/dir"), 0);
		ASSERT_EQ(o.mknod("l1/dir/old", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mkdir("l2/full"), 0);
		ASSERT_EQ(o.mknod("l2/full/one", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mount(), 0);

		// Unlinking a lower-only file leaves a whiteout, a character device 0/0.
		ASSERT_EQ(o.unlink("m/file"), 0);
		int err;
		struct overlay_fixture::st wh = o.stat("u/file", &err);
		ASSERT_EQ(err, 0);
		EXPECT_TRUE(S_ISCHR(wh.mode));
		EXPECT_EQ(wh.rdev, 0u);
		o.stat("m/file", &err);
		EXPECT_EQ(err, -ENOENT);
		// A directory made over it is opaque and hides the lower directory's entries.
		ASSERT_EQ(o.unlink("m/dir/old"), 0);
		ASSERT_EQ(o.unlink("m/dir", AT_REMOVEDIR), 0);
		ASSERT_EQ(o.mkdir("m/dir"), 0);
		EXPECT_EQ(o.getxattr("u/dir", OVL_XATTR_OPAQUE), "y");
		EXPECT_EQ(o.names("m/dir"), names_t{});
		// A whiteout is never a user's object.
		EXPECT_EQ(o.mknod("m/wh", S_IFCHR, 0), -EPERM);
		// A merged directory with lower entries is not empty; once they are whited out it goes.
		EXPECT_EQ(o.unlink("m/full", AT_REMOVEDIR), -ENOTEMPTY);
		ASSERT_EQ(o.unlink("m/full/one"), 0);
		EXPECT_EQ(o.unlink("m/full", AT_REMOVEDIR), 0);
		o.stat("m/full", &err);
		EXPECT_EQ(err, -ENOENT);
	});
}

TEST(Overlay, RenamingALowerDirectoryNeedsRedirects)
{
	for (bool redirect : {false, true}) {
		run_in_task([redirect] {
			overlay_fixture o(redirect ? "ovl_ren_on" : "ovl_ren_off");
			ASSERT_EQ(o.mkdir("l1/a"), 0);
			ASSERT_EQ(o.mkdir("l1/a/sub"), 0);
			ASSERT_EQ(o.mknod("l1/a/sub/f", S_IFREG | 0644), 0);
			ASSERT_EQ(o.mkdir("l1/to"), 0);
			ASSERT_EQ(o.mount(redirect ? ",redirect_dir=on" : ",redirect_dir=off"), 0);
			long r = o.rename("m/a/sub", "m/to/moved");
			if (!redirect) {
				EXPECT_EQ(r, -EXDEV);
				return;
			}
			ASSERT_EQ(r, 0);
			EXPECT_EQ(o.getxattr("u/to/moved", OVL_XATTR_REDIRECT), "/a/sub");
			EXPECT_EQ(o.names("m/to/moved"), names_t{"f"});
			int err;
			o.stat("m/a/sub", &err);
			EXPECT_EQ(err, -ENOENT);
		});
	}
}

TEST(Overlay, CopyUpOnOpenForWriting)
{
	run_in_task([] {
		overlay_fixture o("ovl_copyup");
		ASSERT_EQ(o.mkdir("l1/d"), 0);
		ASSERT_EQ(o.write("l1/d/f", "lower contents"), 0);
		ASSERT_EQ(o.setxattr("l1/d/f", "trusted.tag", "v1", 2), 0);
		ASSERT_EQ(o.mount(), 0);

		// Reading never copies up.
		EXPECT_EQ(o.read("m/d/f"), "lower contents");
		int err;
		o.stat("u/d/f", &err);
		EXPECT_EQ(err, -ENOENT);
		// A read-only file open before the copy-up reads the upper data afterwards.
		struct file *ro = filp_open(o.p("m/d/f").c_str(), O_RDONLY, 0);
		ASSERT_FALSE(IS_ERR(ro));

		ASSERT_EQ(o.write("m/d/f", "UPPER", O_WRONLY), 0);
		EXPECT_EQ(o.read("u/d/f"), "UPPER contents");
		EXPECT_EQ(o.read("l1/d/f"), "lower contents");
		EXPECT_EQ(o.getxattr("u/d/f", "trusted.tag"), "v1");
		struct overlay_fixture::st up = o.stat("u/d/f", &err), low = o.stat("l1/d/f", &err);
		EXPECT_EQ(up.mode, low.mode);
		EXPECT_EQ(up.uid, low.uid);
		std::string origin = o.getxattr("u/d/f", OVL_XATTR_ORIGIN);
		ASSERT_GE(origin.size(), 21u);
		EXPECT_EQ((u8)origin[0], 0);
		EXPECT_EQ((u8)origin[1], 0xfb);
		EXPECT_EQ((u8)origin[2], origin.size());
		// The parent was copied up and marked impure.
		EXPECT_EQ(o.getxattr("u/d", OVL_XATTR_IMPURE), "y");

		loff_t pos = 0;
		char buf[32] = {};
		ssize_t n = kernel_read(ro, buf, sizeof(buf), &pos);
		EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "UPPER contents");
		EXPECT_EQ(vfs_fsync(ro, 0), 0);
		filp_close(ro, nullptr);

		// A truncating open of a 64 MiB lower file copies no data.
		ASSERT_EQ(o.write("l1/big", std::string(1 << 16, 'x')), 0);
		ASSERT_EQ(do_sys_truncate(o.um.str(o.p("l1/big").c_str()), 64L << 20), 0);
		EXPECT_EQ(o.stat("m/big", &err).size, 64L << 20);
		struct file *t = filp_open(o.p("m/big").c_str(), O_WRONLY | O_TRUNC, 0);
		ASSERT_FALSE(IS_ERR(t));
		filp_close(t, nullptr);
		EXPECT_EQ(o.stat("u/big", &err).size, 0);
	});
}

// A stored origin handle: what is used, ignored silently or warned about.
TEST(Overlay, OriginHandleChecks)
{
	struct {
		size_t size;
		u8 version, magic, len, flags;
		enum ovl_fh_verdict verdict;
	} cases[] = {
		{21, 0, 0xfb, 21, 0, OVL_FH_VALID},
		{20, 0, 0xfb, 20, 0, OVL_FH_INVALID},              // shorter than the header
		{30, 0, 0xfb, 5, 0, OVL_FH_INVALID},               // len below the header
		{30, 0, 0xfb, 31, 0, OVL_FH_INVALID},              // len past the value
		{30, 0, 0xfa, 30, 0, OVL_FH_INVALID},              // magic
		{30, 1, 0xfb, 30, 0, OVL_FH_UNSUPPORTED},          // version 1
		{30, 0, 0xfb, 30, 1, OVL_FH_UNSUPPORTED},          // big-endian alone
		{30, 0, 0xfb, 30, 3, OVL_FH_VALID},                // big-endian and any-endian
		{30, 0, 0xfb, 30, 4, OVL_FH_VALID},                // path-upper
		{30, 0, 0xfb, 30, 8, OVL_FH_UNSUPPORTED},          // an undefined flag
	};
	for (auto &c : cases) {
		u8 buf[64] = {};
		buf[0] = c.version;
		buf[1] = c.magic;
		buf[2] = c.len;
		buf[3] = c.flags;
		EXPECT_EQ(ovl_fh_check(buf, c.size), c.verdict) << c.size << " " << (int)c.len << " " << (int)c.flags;
	}
}

TEST(Overlay, InvalidOriginsAreWarnedAboutAndIgnored)
{
	run_in_task([] {
		overlay_fixture o("ovl_badorigin");
		ASSERT_EQ(o.mknod("u/short", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mknod("u/len5", S_IFREG | 0644), 0);
		u8 v20[20] = {0, 0xfb, 20};
		u8 v30[30] = {0, 0xfb, 5};
		ASSERT_EQ(o.setxattr("u/short", OVL_XATTR_ORIGIN, v20, sizeof(v20)), 0);
		ASSERT_EQ(o.setxattr("u/len5", OVL_XATTR_ORIGIN, v30, sizeof(v30)), 0);
		ASSERT_EQ(o.mount(), 0);
		for (const char *f : {"m/short", "m/len5"}) {
			std::string log = captured([&] {
				int err;
				o.stat(f, &err);
				EXPECT_EQ(err, 0) << f;
			});
			EXPECT_NE(log.find("overlayfs: invalid origin (00fb"), std::string::npos) << f << ": " << log;
		}
	});
}

TEST(Overlay, OriginOfAnotherTypeAndLayersInsideLayers)
{
	run_in_task([] {
		overlay_fixture o("ovl_ftype");
		ASSERT_EQ(o.mkdir("l1/adir"), 0);
		ASSERT_EQ(o.mknod("u/file", S_IFREG | 0644), 0);
		// The handle of a lower directory stored as the origin of an upper file.
		struct path path;
		ASSERT_EQ(kern_path(o.p("l1/adir").c_str(), 0, &path), 0);
		struct ovl_fh *fh = ovl_fh_from_real(path.dentry, false);
		path_put(&path);
		ASSERT_FALSE(IS_ERR(fh));
		ASSERT_EQ(o.setxattr("u/file", OVL_XATTR_ORIGIN, fh, fh->len), 0);
		kfree(fh);
		// A lower layer whose root is the upper layer's own root: the walk meets a trap.
		ASSERT_EQ(o.mkdir("l2/u"), 0);
		ASSERT_EQ(o.mount(), 0);
		std::string log = captured([&] {
			int err;
			o.stat("m/file", &err);
			EXPECT_EQ(err, -EIO);
		});
		EXPECT_NE(log.find("overlayfs: invalid origin (u/file, ftype=8000, origin ftype=4000)."), std::string::npos)
			<< log;
	});
	run_in_task([] {
		overlay_fixture o("ovl_loop");
		// l2 holds the upper directory itself: reaching it from the merged root is a loop.
		ASSERT_EQ(o.mkdir("l1/x"), 0);
		std::string opts = ",redirect_dir=on";
		std::string lower = "lowerdir=" + o.p("l1") + ":" + o.base;
		int err = (int)ksys_mount(o.um.str("overlay"), o.um.str(o.p("m").c_str()), o.um.str("overlay"), 0,
					  o.um.str((lower + ",upperdir=" + o.p("u") + ",workdir=" + o.p("w")).c_str()));
		ASSERT_EQ(err, 0);
		o.mounted_ = true;
		o.stat("m/u", &err);
		EXPECT_EQ(err, -ELOOP);
		o.stat("m/x", &err);
		EXPECT_EQ(err, 0);
	});
}

TEST(Overlay, LinkCountRecords)
{
	run_in_task([] {
		overlay_fixture o("ovl_nlink");
		ASSERT_EQ(o.mknod("l1/f", S_IFREG | 0644), 0);
		ASSERT_EQ(sys_linkat(AT_FDCWD, o.um.str(o.p("l1/f").c_str()), AT_FDCWD, o.um.str(o.p("l1/f2").c_str()), 0), 0);
		// Three links on the upper, and the record on top of them.
		ASSERT_EQ(o.mknod("u/f", S_IFREG | 0644), 0);
		for (const char *n : {"u/f.a", "u/f.b"})
			ASSERT_EQ(sys_linkat(AT_FDCWD, o.um.str(o.p("u/f").c_str()), AT_FDCWD, o.um.str(o.p(n).c_str()), 0), 0);
		struct path path;
		ASSERT_EQ(kern_path(o.p("l1/f").c_str(), 0, &path), 0);
		struct ovl_fh *fh = ovl_fh_from_real(path.dentry, false);
		path_put(&path);
		ASSERT_FALSE(IS_ERR(fh));
		ASSERT_EQ(o.setxattr("u/f", OVL_XATTR_ORIGIN, fh, fh->len), 0);
		kfree(fh);
		ASSERT_EQ(o.mount(), 0);
		struct path upper, lower;
		ASSERT_EQ(kern_path(o.p("u/f").c_str(), 0, &upper), 0);
		ASSERT_EQ(kern_path(o.p("l1/f").c_str(), 0, &lower), 0);
		struct {
			const char *record;
			unsigned int expect;
			bool warns;
		} cases[] = {
			{"U+1", 4, false}, {"U-2", 1, false}, {"L+1", 3, false}, {"X+1", 9, true},
			{"U1", 9, true},   {"U-3", 9, true},  {"", 9, true},
		};
		for (auto &c : cases) {
			if (*c.record)
				ASSERT_EQ(vfs_setxattr(upper.dentry, OVL_XATTR_NLINK, c.record, strlen(c.record), 0), 0);
			else
				vfs_removexattr(upper.dentry, OVL_XATTR_NLINK);
			unsigned int got = 0;
			std::string log = captured([&] { got = ovl_get_nlink(lower.dentry, upper.dentry, 9); });
			EXPECT_EQ(got, c.expect) << c.record;
			EXPECT_EQ(log.find("overlayfs: failed to get index nlink (u/f, err=") != std::string::npos, c.warns)
				<< c.record << ": " << log;
		}
		path_put(&upper);
		path_put(&lower);
	});
}

TEST(Overlay, PrivateAndTrustedNamesAreHidden)
{
	run_in_task([] {
		overlay_fixture o("ovl_listx");
		ASSERT_EQ(o.mknod("u/f", S_IFREG | 0644), 0);
		ASSERT_EQ(o.setxattr("u/f", OVL_XATTR_IMPURE, "y", 1), 0);
		ASSERT_EQ(o.setxattr("u/f", "trusted.mine", "1", 1), 0);
		ASSERT_EQ(o.setxattr("u/f", "security.label", "2", 1), 0);
		ASSERT_EQ(o.mount(), 0);
		EXPECT_EQ(o.xattr_names("m/f"), (names_t{"security.label", "trusted.mine"}));
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(o.xattr_names("m/f"), (names_t{"security.label"}));
		}
		// Nobody writes the overlay's own names through it.
		struct path path;
		ASSERT_EQ(kern_path(o.p("m/f").c_str(), 0, &path), 0);
		EXPECT_EQ(vfs_setxattr(path.dentry, OVL_XATTR_OPAQUE, "y", 1, 0), -EPERM);
		path_put(&path);
	});
}

TEST(Overlay, RedirectLongerThanTheLimitRefusesTheMove)
{
	run_in_task([] {
		overlay_fixture o("ovl_longredir");
		// A lower directory nested deep enough that its absolute path passes 256 bytes.
		std::string path = "l1";
		std::string merged = "m";
		std::string name(60, 'n');
		for (int i = 0; i < 5; i++) {
			path += "/" + name + std::to_string(i);
			merged += "/" + name + std::to_string(i);
			ASSERT_EQ(o.mkdir(path), 0);
		}
		std::string shortpath = "l1/s";
		ASSERT_EQ(o.mkdir(shortpath), 0);
		ASSERT_EQ(o.mkdir("l1/s/d"), 0);
		ASSERT_EQ(o.mount(",redirect_dir=on"), 0);
		std::string log = captured([&] { EXPECT_EQ(o.rename(merged, "m/moved"), -EXDEV); });
		EXPECT_NE(log.find("overlayfs: failed to set redirect (-18)"), std::string::npos) << log;
		EXPECT_EQ(o.rename("m/s/d", "m/" + name.substr(0, 10)), 0);
		EXPECT_EQ(o.getxattr("u/" + name.substr(0, 10), OVL_XATTR_REDIRECT), "/s/d");
	});
}

TEST(Overlay, MetadataOnlyCopyKeepsTheCapability)
{
	run_in_task([] {
		overlay_fixture o("ovl_meta");
		ASSERT_EQ(o.write("l1/prog", "lower program"), 0);
		// Revision 2, effective, CAP_NET_RAW permitted.
		const u32 caps[5] = {0x02000001, 1u << 13, 0, 0, 0};
		ASSERT_EQ(o.setxattr("l1/prog", "security.capability", caps, sizeof(caps)), 0);
		ASSERT_EQ(o.mount(",metacopy=on"), 0);
		ASSERT_EQ(o.chmod("m/prog", 0700), 0);
		EXPECT_EQ(o.getxattr("u/prog", OVL_XATTR_METACOPY), "");
		int err;
		EXPECT_EQ(o.stat("u/prog", &err).size, 13);
		EXPECT_EQ(o.read("m/prog"), "lower program");
		EXPECT_EQ(o.stat("m/prog", &err).mode, (u32)(S_IFREG | 0700));
		EXPECT_EQ(o.getxattr("u/prog", "security.capability"), std::string((const char *)caps, sizeof(caps)));
		// Opening for writing copies the data, drops the mark and keeps the capability.
		struct file *f = filp_open(o.p("m/prog").c_str(), O_WRONLY, 0);
		ASSERT_FALSE(IS_ERR(f));
		filp_close(f, nullptr);
		EXPECT_EQ(o.getxattr("u/prog", OVL_XATTR_METACOPY), error_text(-ENODATA));
		EXPECT_EQ(o.read("u/prog"), "lower program");
		EXPECT_EQ(o.getxattr("u/prog", "security.capability"), std::string((const char *)caps, sizeof(caps)));
		// Writing through it then drops the capability, as any write does.
		ASSERT_EQ(o.write("m/prog", "UPPER", O_WRONLY), 0);
		EXPECT_EQ(o.read("u/prog"), "UPPER program");
		EXPECT_EQ(o.read("l1/prog"), "lower program");
	});
	// Without the feature a metadata-only upper is refused.
	run_in_task([] {
		overlay_fixture o("ovl_nometa");
		ASSERT_EQ(o.mknod("l1/f", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mknod("u/f", S_IFREG | 0644), 0);
		ASSERT_EQ(o.setxattr("u/f", OVL_XATTR_METACOPY, "", 0), 0);
		ASSERT_EQ(o.mount(), 0);
		int err;
		std::string log = captured([&] {
			o.stat("m/f", &err);
			EXPECT_EQ(err, -EPERM);
		});
		EXPECT_NE(log.find("overlay: refusing to follow metacopy origin for (/f)"), std::string::npos) << log;
	});
}

// Metadata-only copies in two lower layers over the data: the top one gives the
// attributes, the bottom one the data, the middle one is skipped.
TEST(Overlay, MetadataOnlyLowersKeepTheTopCopy)
{
	run_in_task([] {
		overlay_fixture o("ovl_meta_stack");
		ASSERT_EQ(o.mknod("l1/f", S_IFREG | 0640), 0);
		ASSERT_EQ(o.setxattr("l1/f", OVL_XATTR_METACOPY, "", 0), 0);
		ASSERT_EQ(o.mknod("l2/f", S_IFREG | 0600), 0);
		ASSERT_EQ(o.setxattr("l2/f", OVL_XATTR_METACOPY, "", 0), 0);
		ASSERT_EQ(o.write("u/f", "the data"), 0);
		ASSERT_EQ(o.chmod("u/f", 0644), 0);
		ASSERT_EQ(o.mount_lowers({"l1", "l2", "u"}, ",metacopy=on"), 0);
		int err;
		EXPECT_EQ(o.stat("m/f", &err).mode, (u32)(S_IFREG | 0640));
		EXPECT_EQ(err, 0);
		EXPECT_EQ(o.read("m/f"), "the data");
	});
}

TEST(Overlay, FlagsFsyncAndConcurrentCopyUp)
{
	run_in_task([] {
		overlay_fixture o("ovl_files");
		ASSERT_EQ(o.write("l1/f", "...."), 0);
		ASSERT_EQ(o.write("l1/g", "lower"), 0);
		ASSERT_EQ(o.mount(), 0);
		// fsync of a lower-only file touches nothing and succeeds.
		struct file *ro = filp_open(o.p("m/g").c_str(), O_RDONLY, 0);
		ASSERT_FALSE(IS_ERR(ro));
		EXPECT_EQ(vfs_fsync(ro, 0), 0);
		// Append-only without the right: refused before anything is copied up.
		auto flags = o.um.alloc<int>();
		*flags = FS_APPEND_FL;
		{
			cred_test::without_capability no_immutable(CAP_OMBRI_IMMUTABLE);
			EXPECT_EQ(ro->f_op->unlocked_ioctl(ro, FS_IOC_SETFLAGS, (unsigned long)flags.u), -EPERM);
		}
		filp_close(ro, nullptr);
		int err;
		o.stat("u/g", &err);
		EXPECT_EQ(err, -ENOENT);

		// Four tasks on four CPUs write one lower file: one copy-up, every write kept.
		std::atomic<int> ready{0};
		struct completion go;
		init_completion(&go);
		sim_task tasks[4];
		for (unsigned int i = 0; i < 4; i++) {
			tasks[i].start(i, [&, i] {
				ready++;
				wait_for_completion(&go);
				struct file *f = filp_open(o.p("m/f").c_str(), O_WRONLY, 0);
				ASSERT_FALSE(IS_ERR(f));
				char c = (char)('a' + i);
				loff_t pos = i;
				EXPECT_EQ(kernel_write(f, &c, 1, &pos), 1);
				filp_close(f, nullptr);
			});
		}
		complete_all(&go);
		for (auto &t : tasks)
			ASSERT_TRUE(t.finish(600));
		EXPECT_EQ(o.read("u/f"), "abcd");
		EXPECT_EQ(o.read("l1/f"), "....");
		EXPECT_EQ(o.stat("u/f", &err).nlink, 1u);
	});
}

TEST(Overlay, UpperWithoutExtendedAttributes)
{
	run_in_task([] {
		overlay_fixture o("ovl_ramfs");
		ASSERT_EQ(o.mount_on("ramfs", "u"), 0);
		ASSERT_EQ(o.mkdir("u/up"), 0);
		ASSERT_EQ(o.mkdir("u/wk"), 0);
		ASSERT_EQ(o.mkdir("l1/d"), 0);
		ASSERT_EQ(o.write("l1/d/f", "x"), 0);
		ASSERT_EQ(o.write("l1/d/g", "y"), 0);
		std::string log = captured([&] { ASSERT_EQ(o.mount("", "u/up", "u/wk"), 0); });
		// Copy-ups mark their parents impure: the first warns, none fails.
		log += captured([&] {
			EXPECT_EQ(o.write("m/d/f", "X", O_WRONLY), 0);
			EXPECT_EQ(o.write("m/d/g", "Y", O_WRONLY), 0);
		});
		EXPECT_EQ(count_of(log, "overlayfs: cannot set trusted.overlay.impure xattr on upper"), 1u) << log;
		EXPECT_EQ(o.read("u/up/d/f"), "X");
	});
}

TEST(Overlay, LowerWithoutHandlesGetsAnEmptyOrigin)
{
	run_in_task([] {
		overlay_fixture o("ovl_nohandles");
		ASSERT_EQ(o.mount_on("ramfs", "l1"), 0);
		ASSERT_EQ(o.write("l1/f", "ramfs data"), 0);
		ASSERT_EQ(o.mount(), 0);
		ASSERT_EQ(o.write("m/f", "R", O_WRONLY), 0);
		EXPECT_EQ(o.getxattr("u/f", OVL_XATTR_ORIGIN), "");
		EXPECT_EQ(o.read("m/f"), "Ramfs data");
	});
}

TEST(Overlay, WithoutCredentialOverrideTheCallerActs)
{
	for (bool override_ : {true, false}) {
		run_in_task([override_] {
			overlay_fixture o(override_ ? "ovl_creds_on" : "ovl_creds_off");
			ASSERT_EQ(o.mkdir("l1/closed", 0700), 0);
			ASSERT_EQ(o.mknod("l1/closed/f", S_IFREG | 0644), 0);
			ASSERT_EQ(o.chmod("l1/closed", 0755), 0);
			// The lower directory opens to everyone, its real lower stays closed to others.
			ASSERT_EQ(o.mount(override_ ? ",override_creds=on" : ",override_creds=off"), 0);
			int err;
			o.stat("m/closed", &err);
			ASSERT_EQ(err, 0);
			ASSERT_EQ(o.chmod("l1/closed", 0700), 0);
			cred_test::become(1000, 1000);
			o.stat("m/closed/f", &err);
			// The mounter may search the real directory; the caller may not.
			EXPECT_EQ(err, override_ ? 0 : -EACCES);
			cred_test::become(0, 0);
		});
	}
}

TEST(Overlay, ImpureUpperDirectoriesTranslateOrLoseTheirMark)
{
	run_in_task([] {
		overlay_fixture o("ovl_impure");
		ASSERT_EQ(o.mkdir("u/pure"), 0);
		ASSERT_EQ(o.mknod("u/pure/f", S_IFREG | 0644), 0);
		ASSERT_EQ(o.setxattr("u/pure", OVL_XATTR_IMPURE, "y", 1), 0);
		ASSERT_EQ(o.mkdir("u/only"), 0);
		ASSERT_EQ(o.write("l1/moved", "m"), 0);
		ASSERT_EQ(o.mkdir("u/pure2"), 0);
		ASSERT_EQ(o.setxattr("u/pure2", OVL_XATTR_IMPURE, "y", 1), 0);
		ASSERT_EQ(o.mkdir("u/merged"), 0);
		ASSERT_EQ(o.mkdir("l1/merged"), 0);
		ASSERT_EQ(o.mount(), 0);
		// No entry has an origin: the first read drops the mark, whoever reads.
		EXPECT_EQ(o.names("m/pure"), names_t{"f"});
		EXPECT_EQ(o.getxattr("u/pure", OVL_XATTR_IMPURE), error_text(-ENODATA));
		cred_test::become(1000, 1000);
		EXPECT_EQ(o.names("m/pure2"), names_t{});
		cred_test::become(0, 0);
		EXPECT_EQ(o.getxattr("u/pure2", OVL_XATTR_IMPURE), error_text(-ENODATA));
		// A merged directory met for the first time records its lower as origin, and its
		// parent then holds an entry whose number comes from below.
		EXPECT_EQ(o.getxattr("u", OVL_XATTR_IMPURE), error_text(-ENODATA));
		EXPECT_EQ(o.getxattr("u/merged", OVL_XATTR_ORIGIN), error_text(-ENODATA));
		int err;
		o.stat("m/merged", &err);
		EXPECT_EQ(err, 0);
		EXPECT_NE(o.getxattr("u/merged", OVL_XATTR_ORIGIN), error_text(-ENODATA));
		EXPECT_EQ(o.getxattr("u", OVL_XATTR_IMPURE), "y");
		// A lower file moved in: the directory becomes impure and reports the number stat gives.
		ASSERT_EQ(o.rename("m/moved", "m/only/moved"), 0);
		EXPECT_EQ(o.getxattr("u/only", OVL_XATTR_IMPURE), "y");
		u64 lower_ino = o.stat("l1/moved", &err).ino;
		u64 stat_ino = o.stat("m/only/moved", &err).ino;
		EXPECT_EQ(stat_ino, lower_ino);
		bool seen = false;
		for (auto &e : o.list("m/only"))
			if (e.name == "moved") {
				seen = true;
				EXPECT_EQ(e.ino, stat_ino);
			}
		EXPECT_TRUE(seen);
		EXPECT_EQ(o.getxattr("u/only", OVL_XATTR_IMPURE), "y");
	});
}

TEST(Overlay, MountOptionsAndLayersInUse)
{
	run_in_task([] {
		overlay_fixture o("ovl_opts");
		ASSERT_EQ(o.mkdir("u/inner"), 0);
		ASSERT_EQ(o.mkdir("m2"), 0);
		const std::string l = "lowerdir=" + o.p("l1") + ":" + o.p("l2");
		const std::string uw = ",upperdir=" + o.p("u") + ",workdir=" + o.p("w");
		struct {
			std::string options;
			long expect;
			const char *message;
		} cases[] = {
			{"upperdir=" + o.p("u") + ",workdir=" + o.p("w"), -EINVAL, "overlayfs: missing 'lowerdir'"},
			{l + ",upperdir=" + o.p("u"), -EINVAL, "overlayfs: missing 'workdir'"},
			{l + uw + ",bogus", -EINVAL, "overlayfs: unrecognized mount option \"bogus\" or missing value"},
			{l + uw + ",index=maybe", -EINVAL, "unrecognized mount option \"index=maybe\""},
			{l + uw + ",index=on", -EINVAL, "overlayfs: the inodes index is not kept by this system yet"},
			{l + ",upperdir=" + o.p("u") + ",workdir=" + o.p("u/inner"), -EINVAL,
			 "overlayfs: workdir and upperdir must be separate subtrees"},
			{"lowerdir=" + o.p("l1") + ":" + o.p("nothing") + uw, -ENOENT, "overlayfs: failed to resolve"},
			{"lowerdir=" + o.p("l1"), -EINVAL, "overlayfs: at least 2 lowerdir are needed while upperdir nonexistent"},
			{l + uw + ",redirect_dir=follow,metacopy=off,override_creds=on,default_permissions", 0, ""},
		};
		for (auto &c : cases) {
			long err = 0;
			std::string log = captured([&] {
				err = ksys_mount(o.um.str("overlay"), o.um.str(o.p("m2").c_str()), o.um.str("overlay"), 0,
						 o.um.str(c.options.c_str()));
			});
			EXPECT_EQ(err, c.expect) << c.options;
			EXPECT_NE(log.find(c.message), std::string::npos) << c.options << ": " << log;
			if (!err) {
				// The upper and work directories are taken while it stands.
				std::string log2 = captured([&] { EXPECT_EQ(o.mount(), -EBUSY); });
				EXPECT_NE(log2.find("overlayfs: upperdir is in-use by another mount"), std::string::npos) << log2;
				o.mounted_ = false;
				EXPECT_EQ(o.umount_now("m2"), 0);
			}
		}
		// Released with the mount: the same directories serve the next one.
		EXPECT_EQ(o.mount(), 0);
	});
}

// Stored redirects: one name, or an absolute path of names; never "." or "..".
TEST(Overlay, RedirectValueChecks)
{
	struct {
		const char *value;
		int expect;
	} cases[] = {
		{"b", 0},         {"/y/b", 0},        {"/y", 0},        {"", -EINVAL},   {"a/b", -EINVAL},
		{"/", -EINVAL},   {"/a//b", -EINVAL}, {"/a/", -EINVAL}, {".", -EINVAL},  {"..", -EINVAL},
		{"/a/..", -EINVAL}, {"/./a", -EINVAL}, {"...", 0},      {"/a/.b", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(ovl_redirect_check(c.value, strlen(c.value)), c.expect) << c.value;
	EXPECT_EQ(ovl_redirect_check("a\0b", 3), -EINVAL);
}

TEST(Overlay, RenamingLowerFilesLeavesWhiteouts)
{
	run_in_task([] {
		overlay_fixture o("ovl_renfile");
		ASSERT_EQ(o.write("l1/a", "from a"), 0);
		ASSERT_EQ(o.write("l2/b", "from b"), 0);
		ASSERT_EQ(o.write("l1/c", "from c"), 0);
		ASSERT_EQ(o.mount(), 0);
		// Over a lower name: the source leaves a whiteout, the target holds the moved data.
		ASSERT_EQ(o.rename("m/a", "m/b"), 0);
		int err;
		struct overlay_fixture::st wh = o.stat("u/a", &err);
		ASSERT_EQ(err, 0);
		EXPECT_TRUE(S_ISCHR(wh.mode) && wh.rdev == 0);
		o.stat("m/a", &err);
		EXPECT_EQ(err, -ENOENT);
		EXPECT_EQ(o.read("m/b"), "from a");
		EXPECT_EQ(o.read("l2/b"), "from b");
		// Onto a whiteout: the name comes back.
		ASSERT_EQ(o.rename("m/c", "m/a"), 0);
		EXPECT_EQ(o.read("m/a"), "from c");
		o.stat("m/c", &err);
		EXPECT_EQ(err, -ENOENT);
		names_t names = o.names("m");
		std::map<std::string, int> seen;
		for (auto &n : names)
			seen[n]++;
		EXPECT_EQ(seen["a"], 1);
		EXPECT_EQ(seen["b"], 1);
		EXPECT_EQ(seen.count("c"), 0u);
	});
}

TEST(Overlay, XinoPutsTheLayerInTheTopBits)
{
	run_in_task([] {
		overlay_fixture o("ovl_xino");
		ASSERT_EQ(o.mount_on("ramfs", "l1"), 0);
		ASSERT_EQ(o.mknod("l1/f", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mknod("l1/big", S_IFREG | 0644), 0);
		ASSERT_EQ(o.mknod("u/up", S_IFREG | 0644), 0);
		struct path big;
		ASSERT_EQ(kern_path(o.p("l1/big").c_str(), 0, &big), 0);
		const u64 big_ino = (1ULL << 63) | 5;
		d_inode(big.dentry)->i_ino = big_ino;
		path_put(&big);
		ASSERT_EQ(o.mount(",xino=on"), 0);
		int err;
		struct overlay_fixture::st root = o.stat("m", &err);
		struct {
			const char *path;
			u64 expect;
		} cases[] = {
			{"m/f", o.stat("l1/f", &err).ino | (1ULL << 63)}, // the ramfs layer is file system 1
			{"m/up", o.stat("u/up", &err).ino},               // the upper's is 0
			{"m/big", big_ino},                               // already in the top bit: as it is
		};
		for (auto &c : cases) {
			std::string log = captured([&] {
				struct overlay_fixture::st st = o.stat(c.path, &err);
				ASSERT_EQ(err, 0) << c.path;
				EXPECT_EQ(st.ino, c.expect) << c.path;
				if (c.expect != big_ino)
					EXPECT_EQ(st.dev, root.dev) << c.path;
			});
			EXPECT_EQ(log.find("overlayfs: inode number too big (/big, ino=9223372036854775813, xinobits=1)") !=
					  std::string::npos,
				  c.expect == big_ino)
				<< c.path << ": " << log;
		}
		// readdir reports the numbers stat reports.
		for (auto &e : o.list("m")) {
			if (e.name == "f" || e.name == "up")
				EXPECT_EQ(e.ino, o.stat("m/" + e.name, &err).ino) << e.name;
		}
	});
}

} // namespace
