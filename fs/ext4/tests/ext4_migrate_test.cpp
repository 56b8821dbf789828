// Conversion between block maps and extent trees on volumes made by mke2fs -d without
// extents and given the feature by tune2fs, held to debugfs dump and ex and e2fsck -fn. A
// suite of its own: its long file needs most of the host machine's memory.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "ext4_ioctl_fixture.h"

#include <ombri/err.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/fs.h>

using namespace ext4_test;

namespace {

// Block-pointer files of mke2fs -d on a volume given extents afterwards (one longer than a
// written extent holds): each becomes
// extent-mapped in place, the data where it was and the pointer blocks freed; a one-extent
// file of at most 12 blocks goes back to pointers, one block more is refused.
TEST(Ext4Migrate, BlockMapsToExtentsAndBack)
{
	std::string dir = ext4_scratch("migrate-d"), img = ext4_scratch("migrate.img");
	shell_result made = sh("rm -rf " + dir + " && mkdir " + dir + " && head -c 12288 /dev/urandom > " + dir +
			       "/twelve && head -c 13312 /dev/urandom > " + dir + "/thirteen && head -c 33800000 /dev/urandom > " +
			       dir + "/big && (head -c 5000 /dev/urandom; head -c 300000 /dev/zero; head -c 7000 /dev/urandom) > " +
			       dir + "/gaps && python3 -c \"f=open('" + dir + "/sparse','wb'); f.seek(70000000); f.write(b'end'); f.seek(3000); f.write(b'mid')\" && " +
			       "mkfs.ext4 -q -F -b 1024 -O ^extents,^64bit -d " + dir + " " + img + " 128M && tune2fs -O extents " + img +
			       " && e2fsck -fn " + img + " 2>&1");
	ASSERT_EQ(made.status, 0) << made.out;
	std::map<std::string, std::string> content;
	for (const char *n : {"twelve", "thirteen", "big", "gaps", "sparse"}) {
		auto b = slurp(dir + "/" + n);
		content[n] = std::string(b.begin(), b.end());
	}
	run([&] {
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (auto &[name, data] : content) {
			SCOPED_TRACE(name);
			struct file *f = fm.open(name, O_RDWR);
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_FALSE(getflags(um, f) & FS_EXTENT_FL);
			if (name == "twelve") {
				// Through the flags: setting the extent flag converts.
				EXPECT_EQ(setflags(um, f, getflags(um, f) | FS_EXTENT_FL), 0);
			} else {
				EXPECT_EQ(f->f_op->unlocked_ioctl(f, EXT4_IOC_MIGRATE_TO_EXTENTS, 0), 0);
			}
			EXPECT_TRUE(getflags(um, f) & FS_EXTENT_FL);
			EXPECT_EQ(f->f_op->unlocked_ioctl(f, EXT4_IOC_MIGRATE_TO_EXTENTS, 0), -EINVAL);
			fput(f);
			flush_delayed_fput();
			// (The big file is read back by debugfs after unmount: the machine's memory is small.)
			if (name != "big")
				EXPECT_EQ(fm.read(name, 1 << 20), data);
		}
		struct file *f = fm.open("twelve", O_RDWR);
		EXPECT_EQ(setflags(um, f, getflags(um, f) & ~FS_EXTENT_FL), 0);
		EXPECT_FALSE(getflags(um, f) & FS_EXTENT_FL);
		fput(f);
		f = fm.open("thirteen", O_RDWR);
		EXPECT_EQ(setflags(um, f, getflags(um, f) & ~FS_EXTENT_FL), -EOPNOTSUPP);
		EXPECT_TRUE(getflags(um, f) & FS_EXTENT_FL);
		fput(f);
		flush_delayed_fput();
		EXPECT_EQ(fm.read("twelve"), content["twelve"]);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	for (auto &[name, data] : content) {
		SCOPED_TRACE(name);
		std::string out = ext4_scratch("migrate-dump");
		sh("rm -f " + out);
		debugfs(img, "dump /" + name + " " + out);
		auto got = slurp(out);
		EXPECT_TRUE(std::string(got.begin(), got.end()) == data);
	}
	// The big file's runs: no extent longer than a written extent holds, blocks summing up.
	auto ex = debugfs_extents(img, "/big");
	ASSERT_GT(ex.size(), 1u);
	u64 total = 0;
	for (auto &e : ex) {
		EXPECT_LE(e.len, 32768u);
		total += e.len;
	}
	EXPECT_EQ(total, (33800000u + 1023) / 1024);
	EXPECT_EQ(debugfs(img, "stat /twelve").find("EXTENTS"), std::string::npos);
}

} // namespace
