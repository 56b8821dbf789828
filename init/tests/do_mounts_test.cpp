// Root device names to numbers, over disks the test registers: the number forms with
// the edges of the 12:20 split, the partition suffixes (including the "p" some disk names
// need before the number), and the partition UUID and label forms.
#include <gtest/gtest.h>

#include <ombri/kdev_t.h>

#include "../../block/tests/memdisk_fixture.h"
#include "../do_mounts.h"
#include <ombri/ramfs.h>

namespace {

// Registered once for the whole process (kept in static storage, never torn down);
// partitions filled by hand as a table would.
block_test::memdisk *kept_disk(const block_test::memdisk_config &c)
{
	alignas(block_test::memdisk) static unsigned char store[5][sizeof(block_test::memdisk)];
	static int used;
	return new (store[used++]) block_test::memdisk(c);
}

void disks_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	auto *mmc = kept_disk({.name = "mmcblk0", .minors = 8, .major = 179});
	mmc->add_partition(1, 2048, 2048, "0A1B2C3D-01", "boot");
	mmc->add_partition(2, 4096, 2048, "0a1b2c3d-02", "system");
	mmc->add_partition(3, 6144, 2048, "0a1b2c3d-03", "userdata");
	auto *sda = kept_disk({.name = "sda", .minors = 16, .major = 8});
	sda->add_partition(1, 64, 64, "feed-01");
	sda->add_partition(2, 128, 64, nullptr, "system");
	kept_disk({.name = "cciss/c0d0", .minors = 16, .major = 104});
	kept_disk({.name = "d123456789012345678901234567890", .minors = 1, .major = 7}); // 31 characters
	kept_disk({.name = "md1", .minors = 1, .major = 9, .first_minor = 1});
}

struct name_case {
	const char *name;
	dev_t want;
};

template <size_t N> void expect_names(const name_case (&cases)[N])
{
	block_test::run([&] {
		disks_up();
		for (auto &c : cases)
			EXPECT_EQ(name_to_dev_t(c.name), c.want) << c.name;
	});
}

class RootNames : public ::testing::Test {
protected:
	void SetUp() override { root_wait_flag = false; }
	void TearDown() override { root_wait_flag = false; }
};

TEST_F(RootNames, Numbers)
{
	const name_case cases[] = {
		{"179:2", MKDEV(179ul, 2ul)},
		{"179:2:9", MKDEV(179ul, 2ul)}, // the third number is ignored
		{"179:2x", 0},
		{"179:", 0},
		{"4095:0", MKDEV(4095ul, 0ul)},
		{"4096:0", 0},
		{"0:1048575", MKDEV(0ul, 1048575ul)},
		{"0:1048576", 0},
		{"b302", MKDEV(179ul, 2ul)},	   // new encoding: major in bits 8-19
		{"12345", MKDEV(0x123ul, 0x45ul)}, // hexadecimal
		{"100001", MKDEV(0ul, 0x101ul)},   // minor bits 8-19 from bits 20-31
		{"b302x", 0},
		{"", 0},
		{"/dev/nfs", MKDEV(0ul, 255ul)},
		{"/dev/ram", MKDEV(1ul, 0ul)},
	};
	expect_names(cases);
}

TEST_F(RootNames, DisksAndPartitions)
{
	const name_case cases[] = {
		{"/dev/sda", MKDEV(8ul, 0ul)},
		{"/dev/sda1", MKDEV(8ul, 1ul)},
		{"/dev/sda15", MKDEV(8ul, 15ul)}, // the last number the disk holds
		{"/dev/sda16", 0},
		{"/dev/sda0", 0},		    // a partition number never starts with 0
		{"/dev/sdb1", 0},
		{"/dev/mmcblk0p3", MKDEV(179ul, 3ul)}, // neither mmcblk0p3 nor mmcblk0p part 3
		{"/dev/mmcblk0", MKDEV(179ul, 0ul)},
		{"/dev/mmcblkp3", 0},		       // a "p" not after a digit stays
		{"/dev/md1", MKDEV(9ul, 1ul)},	       // the disk's own name wins over a partition
		{"/dev/cciss/c0d0", MKDEV(104ul, 0ul)},
		{"/dev/d123456789012345678901234567890", MKDEV(7ul, 0ul)},
		{"/dev/d1234567890123456789012345678901", 0}, // 32 characters
	};
	expect_names(cases);
}

TEST_F(RootNames, PartitionUuidsAndLabels)
{
	const name_case cases[] = {
		{"PARTUUID=0a1b2c3d-01", MKDEV(179ul, 1ul)}, // case-insensitive
		{"PARTUUID=0A1B2C3D-02", MKDEV(179ul, 2ul)},
		{"PARTUUID=0a1b2c3d-01/PARTNROFF=1", MKDEV(179ul, 2ul)},
		{"PARTUUID=0a1b2c3d-01/PARTNROFF=2", MKDEV(179ul, 3ul)},
		{"PARTUUID=0a1b2c3d-01/PARTNROFF=3", 0}, // no fourth partition
		{"PARTUUID=feed-01/PARTNROFF=1", MKDEV(8ul, 2ul)},
		{"PARTUUID=beef-01", 0},
		{"PARTLABEL=system", MKDEV(179ul, 2ul)}, // the first disk's
		{"PARTLABEL=System", 0},
		{"PARTLABEL=userdata", MKDEV(179ul, 3ul)},
	};
	expect_names(cases);
}

// A malformed UUID form fails at once and stops a "rootwait" from waiting for ever.
TEST_F(RootNames, BadPartuuidEndsRootwait)
{
	for (const char *bad : {"PARTUUID=", "PARTUUID=/PARTNROFF=1", "PARTUUID=0a1b2c3d-01/PARTNROFF=1x",
				"PARTUUID=0a1b2c3d-01/PARTNROFF="}) {
		root_wait_flag = true;
		testing::internal::CaptureStderr();
		EXPECT_EQ(name_to_dev_t(bad), 0u) << bad;
		std::string log = testing::internal::GetCapturedStderr();
		EXPECT_FALSE(root_wait_flag) << bad;
		EXPECT_NE(log.find("VFS: PARTUUID= is invalid."), std::string::npos) << bad;
		EXPECT_NE(log.find("Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]"), std::string::npos) << bad;
		EXPECT_NE(log.find("Disabling rootwait; root= is invalid."), std::string::npos) << bad;
	}
}

// The first root is a tmpfs only when the system will stay on it.
TEST(RootfsType, TmpfsOnlyWithoutARootToMount)
{
	const struct {
		const char *root, *types;
		bool tmpfs;
	} cases[] = {
		{"", nullptr, true},	      {"", "tmpfs", true},	    {"", "ext4,tmpfs", true},
		{"", "ext4,f2fs", false},     {"/dev/sda1", nullptr, false}, {"/dev/sda1", "tmpfs", false},
	};
	for (auto &c : cases) {
		snprintf(root_name_buf, sizeof(root_name_buf), "%s", c.root);
		root_type_list = const_cast<char *>(c.types);
		rootfs_decide_type();
		EXPECT_EQ(rootfs_is_tmpfs, c.tmpfs) << c.root << " " << (c.types ? c.types : "(none)");
	}
	root_name_buf[0] = 0;
	root_type_list = nullptr;
}

} // namespace

// The list a failed root mount prints: each disk with non-zero capacity, then its
// partitions indented, with number, size in KiB, name and UUID.
TEST(RootNamesList, AllPartitions)
{
	block_test::run([] {
		disks_up();
		std::string log = block_test::captured([] { printk_all_partitions(); });
		EXPECT_NE(log.find("b300            1024 mmcblk0  (driver?)\n"), std::string::npos) << log;
		EXPECT_NE(log.find("  b301            1024 mmcblk0p1 0A1B2C3D-01\n"), std::string::npos) << log;
		EXPECT_NE(log.find("  0802              32 sda2 \n"), std::string::npos) << log;
		EXPECT_NE(log.find("6800            1024 cciss/c0d0  (driver?)\n"), std::string::npos) << log;
	});
}
