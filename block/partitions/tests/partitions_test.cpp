// Partition tables written by sgdisk, sfdisk and fdisk, read as a disk registers: the GPT
// and MS-DOS readers with the found-partitions line, the "gpt" option's two effects, the
// entry limit of a disk, names and UUIDs, bounded extended chains, and the crafted tables
// each reader must refuse; then the partition set itself: entries past the end, rescans of
// a busy disk, number limits and extended numbers, sector reads, uevent variables, and
// the life of a deleted partition's number.
#include "table_disk.h"

#include "../check.h"

#include <ombri/blkdev.h>
#include <ombri/err.h>
#include <ombri/kobject.h>
#include <ombri/kobject_uevent.h>

using namespace table_test;

namespace {

std::vector<found> gpt3_parts = {{1, 2048, 2048}, {2, 4096, 2048}, {3, 6144, 2015}};

struct gpt_forced {
	gpt_forced() { force_gpt = 1; }
	~gpt_forced() { force_gpt = 0; }
};

std::string uevent_of(struct hd_struct *part)
{
	struct kobj_uevent_env env = {};
	EXPECT_EQ(part_type.uevent(part_to_dev(part), &env), 0);
	std::string s;
	for (int i = 0; i < env.envp_idx; i++)
		s += std::string(env.envp[i]) + "\n";
	return s;
}

} // namespace

TEST(Tables, GptOfThreeOnMmcblk)
{
	bdev_test::run([] {
		table_disk t({.name = "mmcblk0", .image = "gpt3.img"});
		EXPECT_NE(t.log.find(" mmcblk0: p1 p2 p3\n"), std::string::npos) << t.log;
		// The protective MBR's record is not a partition.
		EXPECT_EQ(partitions_of(t.disk()), gpt3_parts);
		struct hd_struct *p2 = part_of(t.disk(), 2);
		ASSERT_NE(p2, nullptr);
		EXPECT_STREQ(dev_name(part_to_dev(p2)), "mmcblk0p2");
		ASSERT_NE(p2->info, nullptr);
		EXPECT_STREQ(p2->info->uuid, "11111111-2222-4333-8444-555555555502");
		EXPECT_STREQ((const char *)p2->info->volname, "system");
		EXPECT_EQ(uevent_of(p2), "PARTN=2\nPARTNAME=system\n");
		EXPECT_EQ(blk_lookup_partuuid("11111111-2222-4333-8444-555555555502", 36, 1), part_devt(part_of(t.disk(), 3)));
	});
}

TEST(Tables, AddEventsOfTheDiskThenItsPartitions)
{
	bdev_test::run([] {
		static std::vector<std::string> events;
		events.clear();
		uevent_payload_tap = [](const char *payload, size_t len) {
			std::string s;
			for (size_t i = 0; i < len; i++)
				s += payload[i] ? payload[i] : '\n';
			if (s.find("ACTION=add") != std::string::npos && s.find("SUBSYSTEM=block") != std::string::npos)
				events.push_back(s);
		};
		table_disk t({.name = "evdisk", .image = "gpt3.img"});
		uevent_payload_tap = nullptr;
		ASSERT_EQ(events.size(), 4u);
		EXPECT_NE(events[0].find("DEVNAME=evdisk\n"), std::string::npos) << events[0];
		EXPECT_NE(events[0].find("DEVTYPE=disk\n"), std::string::npos) << events[0];
		const char *names[] = {"boot", "system", "userdata"};
		for (int n = 1; n <= 3; n++) {
			const std::string &e = events[(size_t)n];
			EXPECT_NE(e.find("DEVTYPE=partition\n"), std::string::npos) << e;
			EXPECT_NE(e.find("PARTN=" + std::to_string(n) + "\n"), std::string::npos) << e;
			EXPECT_NE(e.find(std::string("PARTNAME=") + names[n - 1] + "\n"), std::string::npos) << e;
		}
	});
}

TEST(Tables, DosWithExtendedChain)
{
	bdev_test::run([] {
		for (unsigned logical : {512u, 4096u}) {
			table_disk t({.image = logical == 512 ? "dos_ext.img" : "dos_ext4k.img", .logical = logical});
			EXPECT_NE(t.log.find(" hostdisk0: p1 p2 < p5 p6 p7 > p3\n"), std::string::npos) << t.log;
			// The extended partition is a small device over its first sectors: two, or one
			// 4096-byte block.
			std::vector<found> want = {{1, 2048, 2048}, {2, 8192, logical == 512 ? 2u : 8u}, {3, 4096, 2048},
						   {5, 10240, 2048}, {6, 14336, 2048}, {7, 18432, 2048}};
			EXPECT_EQ(partitions_of(t.disk()), want) << logical;
			struct hd_struct *p6 = part_of(t.disk(), 6);
			ASSERT_NE(p6, nullptr);
			EXPECT_STREQ(p6->info->uuid, "0a1b2c3d-06");
			EXPECT_STREQ(dev_name(part_to_dev(p6)), "hostdisk0p6");
			// A partition without a name has no name variable.
			EXPECT_EQ(uevent_of(p6), "PARTN=6\n");
		}
		table_disk sd({.name = "sdb", .image = "dos_ext.img"});
		EXPECT_NE(sd.log.find(" sdb: sdb1 sdb2 < sdb5 sdb6 sdb7 > sdb3\n"), std::string::npos) << sd.log;
		EXPECT_STREQ(dev_name(part_to_dev(part_of(sd.disk(), 2))), "sdb2");
	});
}

TEST(Tables, GptOptionForcesTheGptReader)
{
	bdev_test::run([] {
		{
			// A plain MBR over the protective one: an MS-DOS disk...
			table_disk t({.image = "gpt_over_dos.img"});
			EXPECT_EQ(partitions_of(t.disk()), (std::vector<found>{{1, 2048, 1024}}));
			EXPECT_STREQ(part_of(t.disk(), 1)->info->uuid, "12345678-01");
		}
		{
			// ...unless GPT is asked for.
			gpt_forced g;
			table_disk t({.image = "gpt_over_dos.img"});
			EXPECT_EQ(partitions_of(t.disk()), gpt3_parts);
		}
		{
			// A broken primary header: the alternate is not even read...
			table_disk t({.image = "gpt_badcrc.img"});
			EXPECT_EQ(partitions_of(t.disk()), std::vector<found>{});
			EXPECT_EQ(t.log.find("GPT"), std::string::npos) << t.log;
		}
		{
			// ...unless GPT is asked for; then only one header survived, so nothing is compared.
			gpt_forced g;
			table_disk t({.image = "gpt_badcrc.img"});
			EXPECT_EQ(partitions_of(t.disk()), gpt3_parts);
			EXPECT_NE(t.log.find("Primary GPT is invalid, using alternate GPT.\n"), std::string::npos) << t.log;
			EXPECT_EQ(t.log.find("GPT:"), std::string::npos) << t.log;
		}
	});
}

TEST(Tables, EntriesBeyondTheDisksLimitAndNames)
{
	bdev_test::run([] {
		{
			table_disk t({.image = "gpt129.img", .minors = 16});
			std::vector<found> want;
			for (int n = 1; n <= 15; n++)
				want.push_back({n, 2048 + (u64)(n - 1) * 128, 64});
			EXPECT_EQ(partitions_of(t.disk()), want);
		}
		{
			table_disk t({.image = "gpt_names.img"});
			auto name = [&](int n) { return std::string((const char *)part_of(t.disk(), n)->info->volname); };
			EXPECT_EQ(name(1), "abcdefghijklmnopqrstuvwxyz0123456789");
			EXPECT_EQ(name(2), "caf\xe9");
			EXPECT_EQ(name(3), "a!b");
			EXPECT_EQ(name(4), "");
			EXPECT_EQ(uevent_of(part_of(t.disk(), 4)), "PARTN=4\n");
			EXPECT_EQ(uevent_of(part_of(t.disk(), 1)), "PARTN=1\nPARTNAME=abcdefghijklmnopqrstuvwxyz0123456789\n");
		}
	});
}

TEST(Tables, CraftedTablesAreRefused)
{
	bdev_test::run([] {
		struct {
			const char *image;
			std::vector<found> want;
		} cases[] = {
			// An entry ending before it starts is skipped, not read as a size that wraps.
			{"gpt_wrap.img", {{1, 2048, 2048}, {3, 6144, 2015}}},
			// Headers whose entry array or size cannot be trusted: no GPT, and the
			// protective MBR is no MS-DOS table either.
			{"gpt_badarray.img", {}},
			{"gpt_32769.img", {}},
			{"gpt_hdr91.img", {}},
			{"gpt_hdr513.img", {}},
			// Logical partitions outside their extended partition: accepted in the
			// record's first and second slots, ignored in its third and fourth.
			{"dos_outside.img", {{1, 2048, 1024}, {2, 4096, 2}, {5, 6144, 256}, {6, 6400, 256}}},
			// A chain looping to itself ends, and finds nothing.
			{"dos_loop.img", {{1, 2048, 1024}, {2, 4096, 2}}},
		};
		for (auto &c : cases) {
			table_disk t({.image = c.image});
			EXPECT_EQ(partitions_of(t.disk()), c.want) << c.image << "\n" << t.log;
		}
		// A chain looping through a logical partition ends when the numbers run out; on a
		// disk of four slots, where logical numbers start past the limit, at once.
		table_disk t({.image = "dos_loop_logical.img", .minors = 4});
		EXPECT_EQ(partitions_of(t.disk()), (std::vector<found>{{1, 2048, 1024}, {2, 4096, 2}}));
		table_disk t16({.name = "loopdisk", .image = "dos_loop_logical.img", .minors = 16});
		std::vector<found> want = {{1, 2048, 1024}, {2, 4096, 2}};
		for (int n = 5; n < 16; n++)
			want.push_back({n, 4160, 512});
		EXPECT_EQ(partitions_of(t16.disk()), want);
	});
}

TEST(Partitions, EntriesPastTheEndOfTheDisk)
{
	bdev_test::run([] {
		// Made on 32 MiB, read on 16 MiB: p2 ends past the end, p3 starts past it.
		table_disk t({.image = "dos_beyond.img", .sectors = 32768});
		EXPECT_NE(t.log.find("hostdisk0: p2 size 16384 extends beyond EOD, truncated\n"), std::string::npos) << t.log;
		EXPECT_NE(t.log.find("hostdisk0: p3 start 40960 is beyond EOD, truncated\n"), std::string::npos) << t.log;
		EXPECT_EQ(partitions_of(t.disk()), (std::vector<found>{{1, 2048, 2048}, {2, 20480, 12288}}));

		// A driver that can unlock more capacity is asked once, and the table read again.
		static int unlocks;
		static const struct block_device_operations unlocking = {
			.unlock_native_capacity = [](struct gendisk *disk) {
				unlocks++;
				set_capacity(disk, 65536);
			},
		};
		table_disk u({.name = "unlockdisk", .image = "dos_beyond.img", .sectors = 32768, .fops = &unlocking});
		EXPECT_EQ(unlocks, 1);
		EXPECT_NE(u.log.find("unlockdisk: p2 size 16384 extends beyond EOD, enabling native capacity\n"),
			  std::string::npos)
			<< u.log;
		EXPECT_EQ(partitions_of(u.disk()), (std::vector<found>{{1, 2048, 2048}, {2, 20480, 16384}, {3, 40960, 2048}}));
	});
}

TEST(Partitions, RescanOfABusyDiskKeepsItsPartitions)
{
	bdev_test::run([] {
		table_disk t({.image = "gpt3.img"});
		struct block_device *p1 = blkdev_get_by_dev(part_devt(part_of(t.disk(), 1)), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(p1));
		struct block_device *whole = p1->bd_contains;
		mutex_lock(&whole->bd_mutex);
		EXPECT_EQ(rescan_partitions(t.disk(), whole), -EBUSY);
		mutex_unlock(&whole->bd_mutex);
		EXPECT_EQ(partitions_of(t.disk()), gpt3_parts);
		blkdev_put(p1, FMODE_READ);

		// A file system on the whole disk holds it as much.
		whole = blkdev_get_by_dev(disk_devt(t.disk()), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		mutex_lock(&whole->bd_mutex);
		whole->bd_super = (struct super_block *)whole; // only compared with null
		EXPECT_EQ(rescan_partitions(t.disk(), whole), -EBUSY);
		whole->bd_super = nullptr;
		EXPECT_EQ(partitions_of(t.disk()), gpt3_parts);
		// Idle again: the set is read anew, and a new partition object stands in each slot.
		struct hd_struct *old = part_of(t.disk(), 1);
		EXPECT_EQ(rescan_partitions(t.disk(), whole), 0);
		EXPECT_EQ(partitions_of(t.disk()), gpt3_parts);
		EXPECT_NE(part_of(t.disk(), 1), old);
		mutex_unlock(&whole->bd_mutex);
		blkdev_put(whole, FMODE_READ);
	});
}

TEST(Partitions, NumberLimitsAndExtendedNumbers)
{
	bdev_test::run([] {
		{
			memdisk d({.name = "lim4", .sectors = 4096, .minors = 4});
			EXPECT_FALSE(IS_ERR(add_partition(d.disk, 3, 0, 64, ADDPART_FLAG_NONE, nullptr)));
			EXPECT_EQ(PTR_ERR(add_partition(d.disk, 3, 64, 64, ADDPART_FLAG_NONE, nullptr)), -EBUSY);
			EXPECT_EQ(PTR_ERR(add_partition(d.disk, 4, 128, 64, ADDPART_FLAG_NONE, nullptr)), -EINVAL);
		}
		{
			memdisk d({.name = "ext", .sectors = 4096, .minors = 16, .flags = GENHD_FL_EXT_DEVT});
			struct hd_struct *p255 = add_partition(d.disk, 255, 0, 8, ADDPART_FLAG_NONE, nullptr);
			ASSERT_FALSE(IS_ERR(p255));
			EXPECT_EQ(PTR_ERR(add_partition(d.disk, 256, 8, 8, ADDPART_FLAG_NONE, nullptr)), -EINVAL);
			// Within the minors: the disk's own major.
			struct hd_struct *p15 = add_partition(d.disk, 15, 16, 8, ADDPART_FLAG_NONE, nullptr);
			ASSERT_FALSE(IS_ERR(p15));
			EXPECT_EQ(MAJOR(part_devt(p15)), (unsigned)d.major);
			EXPECT_EQ(MINOR(part_devt(p15)), 15u);
			// Beyond them: the extended major, its lowest free minor.
			EXPECT_EQ(MAJOR(part_devt(p255)), 259u);
			struct hd_struct *p16 = add_partition(d.disk, 16, 24, 8, ADDPART_FLAG_NONE, nullptr);
			ASSERT_FALSE(IS_ERR(p16));
			dev_t n16 = part_devt(p16);
			EXPECT_EQ(MAJOR(n16), 259u);
			EXPECT_EQ(MINOR(n16), MINOR(part_devt(p255)) + 1);

			// Held open while deleted: the number no longer opens and is not given out.
			struct block_device *held = blkdev_get_by_dev(n16, FMODE_READ, nullptr);
			ASSERT_FALSE(IS_ERR(held));
			struct block_device *whole = held->bd_contains;
			mutex_lock(&whole->bd_mutex);
			delete_partition(d.disk, 16);
			mutex_unlock(&whole->bd_mutex);
			rcu_barrier();
			flush_scheduled_work();
			struct block_device *again = blkdev_get_by_dev(n16, FMODE_READ, nullptr);
			EXPECT_EQ(PTR_ERR(again), -ENXIO);
			struct hd_struct *p17 = add_partition(d.disk, 17, 32, 8, ADDPART_FLAG_NONE, nullptr);
			ASSERT_FALSE(IS_ERR(p17));
			EXPECT_EQ(MINOR(part_devt(p17)), MINOR(n16) + 1);
			// The last reference gone, the number is free again.
			blkdev_put(held, FMODE_READ);
			rcu_barrier();
			flush_scheduled_work();
			struct hd_struct *p18 = add_partition(d.disk, 18, 40, 8, ADDPART_FLAG_NONE, nullptr);
			ASSERT_FALSE(IS_ERR(p18));
			EXPECT_EQ(part_devt(p18), n16);
		}
		rcu_barrier();
		flush_scheduled_work();
	});
}

TEST(Partitions, ReadDevSectorThroughThePageCache)
{
	bdev_test::run([] {
		std::vector<char> bytes(64 * 512);
		for (size_t s = 0; s < 64; s++)
			memset(bytes.data() + s * 512, (int)(0x40 + s), 512);
		memdisk d({.name = "sectors", .sectors = 64, .content = [&](memdisk &m) { fill_disk(m, bytes); }});
		struct block_device *whole = blkdev_get_by_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		Sector sect;
		unsigned char *data = read_dev_sector(whole, 9, &sect);
		ASSERT_NE(data, nullptr);
		// Sectors 8-15 are the second page; sector 9 its second 512 bytes.
		EXPECT_EQ(sect.v->index, 1u);
		EXPECT_EQ(data, (unsigned char *)page_address(sect.v) + 512);
		EXPECT_EQ(data[0], 0x49);
		EXPECT_EQ(data[511], 0x49);
		put_dev_sector(sect);
		blkdev_put(whole, FMODE_READ);
	});
}
