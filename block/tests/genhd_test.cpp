// The disk registry: block majors (dynamic ones from 254 down, the limit, shared buckets),
// device numbers as text, disk and partition names, the minors limit, the read-only flag's
// one change event, the events interval's parsing, a partition table growing under an RCU
// reader, /proc/partitions, /proc/diskstats and /proc/devices, and the queue directory's
// attributes read back and written, refused and answered on a queue being removed.
#include "memdisk_fixture.h"

#include "../../fs/proc/tests/proc_fixture.h"
#include "../../fs/sysfs/tests/sysfs_mount.h"

#include <ombri/badblocks.h>
#include <ombri/cdev.h>
#include <ombri/char_dev.h>
#include <ombri/kobject_uevent.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>

#include <atomic>

using namespace block_test;

namespace {

// Payloads in order of arrival. Tests clear it before the step they watch, since it outlives each
// test.
std::vector<std::string> uevents;

// A payload is a run of NUL-terminated strings. Turning each NUL into a newline gives one text in
// which find() can look for any KEY=value.
void keep_uevent(const char *payload, size_t len)
{
	std::string s;
	for (size_t i = 0; i < len; i++)
		s += payload[i] ? payload[i] : '\n';
	uevents.push_back(s);
}

// Runs fn with /proc set up. The two init calls are made once per process. A failed assertion
// leaves only the inner lambda, so fn is then skipped.
void with_proc(std::function<void()> fn)
{
	run([&] {
		static bool up;
		proc_test::machine_up();
		if (!up) {
			up = true;
			ASSERT_EQ(proc_genhd_init(), 0);
			ASSERT_EQ(proc_devices_init(), 0);
		}
		fn();
	});
}

} // namespace

TEST(Majors, DynamicLimitsAndSharedBuckets)
{
	run([] {
		// Asking for major 0 means "pick one", and the chosen number is returned. A fixed major
		// returns 0 on success, as the calls below show.
		int first = register_blkdev(0, "dyn-a");
		int second = register_blkdev(0, "dyn-b");
		EXPECT_EQ(first, 254);
		EXPECT_EQ(second, 253);
		unregister_blkdev(254, "dyn-a");
		unregister_blkdev(253, "dyn-b");

		EXPECT_EQ(register_blkdev(511, "last"), 0);
		unregister_blkdev(511, "last");
		std::string log = captured([] { EXPECT_EQ(register_blkdev(512, "over"), -EINVAL); });
		EXPECT_EQ(count_of(log, "register_blkdev: major requested (512) is greater than the maximum (511) for over\n"),
			  1u)
			<< log;
		EXPECT_EQ(register_blkdev(60, "twice"), 0);
		log = captured([] { EXPECT_EQ(register_blkdev(60, "again"), -EBUSY); });
		EXPECT_EQ(count_of(log, "register_blkdev: cannot get major 60 for again\n"), 1u) << log;
		unregister_blkdev(60, "twice");

		// Major 300 sits in bucket 45: no dynamic request hands out 45 then.
		EXPECT_EQ(register_blkdev(300, "big300"), 0);
		// Takes dynamic majors until none is left. Buckets are the major modulo 255: 300 falls
		// into 45 and 259 into 4. Of the 255 buckets, those two and bucket 0 are unavailable,
		// which leaves 252.
		std::vector<int> got;
		for (;;) {
			int m = register_blkdev(0, "fill");
			if (m < 0)
				break;
			got.push_back(m);
		}
		EXPECT_EQ(std::count(got.begin(), got.end(), 45), 0);
		EXPECT_EQ(std::count(got.begin(), got.end(), 4), 0); // blkext's bucket (259)
		for (int m : got)
			EXPECT_TRUE(m >= 1 && m <= 254) << m; // bucket 0 is never handed out
		EXPECT_EQ(got.size(), 252u);
		// Every bucket is used: the next request fails.
		log = captured([] { EXPECT_EQ(register_blkdev(0, "none-left"), -EBUSY); });
		EXPECT_EQ(count_of(log, "register_blkdev: failed to get major for none-left\n"), 1u) << log;
		for (int m : got)
			unregister_blkdev((unsigned)m, "fill");
		// Sharing a bucket stops only dynamic allocation. Major 45 can still be asked for by
		// number while 300 is registered, because the numbers differ.
		EXPECT_EQ(register_blkdev(45, "small45"), 0);
		unregister_blkdev(45, "small45");
		unregister_blkdev(300, "big300");
		// A wrong name leaves the entry and warns.
		EXPECT_EQ(register_blkdev(61, "right"), 0);
		log = captured([] { unregister_blkdev(61, "wrong"); });
		EXPECT_EQ(count_of(log, "WARNING"), 1u) << log;
		// The refusal proves that the mismatched unregister left major 61 in place. Only the call
		// with the right name frees it.
		EXPECT_EQ(register_blkdev(61, "x"), -EBUSY);
		unregister_blkdev(61, "right");
	});
}

TEST(Majors, ProcDevicesListsBothHalves)
{
	with_proc([] {
		// The larger major is registered first on purpose. Both land in bucket 45, so the order
		// checked below can't come from the order of registration.
		EXPECT_EQ(register_blkdev(300, "big300"), 0);
		EXPECT_EQ(register_blkdev(45, "small45"), 0);
		proc_test::proc_mount m;
		std::string text = m.read("devices");
		EXPECT_EQ(text.find("Character devices:\n"), 0u) << text;
		// Later searches start at this offset, so a character device with the same text can't
		// satisfy them.
		size_t block = text.find("\nBlock devices:\n");
		ASSERT_NE(block, std::string::npos) << text;
		EXPECT_NE(text.find(" 45 small45\n", block), std::string::npos) << text;
		EXPECT_NE(text.find("259 blkext\n", block), std::string::npos) << text;
		EXPECT_NE(text.find("300 big300\n", block), std::string::npos) << text;
		EXPECT_LT(text.find(" 45 small45\n", block), text.find("300 big300\n", block));
		unregister_blkdev(300, "big300");
		unregister_blkdev(45, "small45");
	});
}

TEST(Names, NumbersAndPartitionNames)
{
	run([] {
		char buf[BDEVT_SIZE];
		// When major and minor both fit in a byte, the text is four hex digits padded to nine
		// characters. Otherwise it is three digits, a colon and five digits: 259 is 0x103, and
		// minor 256 is 0x100.
		EXPECT_STREQ(bdevt_str(MKDEV(8u, 1u), buf), "0801     ");
		EXPECT_STREQ(bdevt_str(MKDEV(255u, 255u), buf), "ffff     ");
		EXPECT_STREQ(bdevt_str(MKDEV(259u, 0u), buf), "103:00000");
		EXPECT_STREQ(bdevt_str(MKDEV(8u, 256u), buf), "008:00100");
		char name[BDEVNAME_SIZE];
		EXPECT_STREQ(__bdevname(MKDEV(8u, 1u), name), "unknown-block(8,1)");
		// A name that ends in a digit needs a "p" before the partition number, or mmcblk0 with
		// partition 3 would read as mmcblk03. Partition 0 stands for the whole disk and adds
		// nothing.
		struct gendisk *mmc = alloc_disk(8), *sd = alloc_disk(16);
		snprintf(mmc->disk_name, DISK_NAME_LEN, "mmcblk0");
		snprintf(sd->disk_name, DISK_NAME_LEN, "sda");
		EXPECT_STREQ(disk_name(mmc, 3, name), "mmcblk0p3");
		EXPECT_STREQ(disk_name(sd, 3, name), "sda3");
		EXPECT_STREQ(disk_name(sd, 0, name), "sda");
		put_disk(mmc);
		put_disk(sd);

		std::string log;
		struct gendisk *wide = nullptr;
		// Too many minors is not a failure: the disk is still made, cut to 256. Exactly 256 passes
		// without a message.
		log = captured([&] { wide = alloc_disk(300); });
		EXPECT_EQ(count_of(log, "block: can't allocate more than 256 partitions\n"), 1u) << log;
		EXPECT_EQ(wide->minors, 256);
		put_disk(wide);
		log = captured([&] { wide = alloc_disk(256); });
		EXPECT_EQ(count_of(log, "can't allocate"), 0u) << log;
		put_disk(wide);
	});
}

TEST(Disks, ReadOnlySendsOneChangeEvent)
{
	run([] {
		memdisk d({.name = "rodisk"});
		d.add_partition(1, 0, 64);
		uevents.clear();
		uevent_payload_tap = keep_uevent;
		set_disk_ro(d.disk, 1);
		// The second call changes nothing and so must send no event.
		set_disk_ro(d.disk, 1);
		size_t ro = 0;
		for (auto &e : uevents)
			if (e.find("DISK_RO=1") != std::string::npos && e.find("ACTION=change") != std::string::npos)
				ro++;
		EXPECT_EQ(ro, 1u);
		EXPECT_EQ(get_disk_ro(d.disk), 1);
		// The flag reaches the partitions as well as the disk, in both directions.
		EXPECT_EQ(d.parts[0]->policy, 1);
		uevents.clear();
		set_disk_ro(d.disk, 0);
		ASSERT_EQ(uevents.size(), 1u);
		EXPECT_NE(uevents[0].find("DISK_RO=0"), std::string::npos) << uevents[0];
		EXPECT_EQ(d.parts[0]->policy, 0);
		// The tap comes off before the partitions are dropped, so their removal is not recorded.
		uevent_payload_tap = nullptr;
		drop_partitions(d);
	});
}

TEST(Disks, PartitionTableGrowsUnderAReader)
{
	run([] {
		memdisk d({.name = "grow"});
		// The argument is a partition number, and the table needs one slot more than that because
		// slot 0 is the whole disk: 3 gives length 4, and 7 gives 8.
		ASSERT_EQ(disk_expand_part_tbl(d.disk, 3), 0);
		rcu_read_lock();
		struct disk_part_tbl *old = rcu_dereference(d.disk->part_tbl);
		EXPECT_EQ(old->len, 4);
		// Grown inside the read section by the reader itself, so the call must swap in a new array
		// without waiting for readers to leave.
		ASSERT_EQ(disk_expand_part_tbl(d.disk, 7), 0);
		EXPECT_EQ(rcu_dereference(d.disk->part_tbl)->len, 8);
		// The old array stays whole until the reader leaves.
		EXPECT_EQ(old->len, 4);
		EXPECT_EQ(old->part[0], &d.disk->part0);
		rcu_read_unlock();
		// The table already reaches partition 7, so this succeeds with nothing to do.
		EXPECT_EQ(disk_expand_part_tbl(d.disk, 7), 0);
		EXPECT_EQ(disk_expand_part_tbl(d.disk, 16), -EINVAL); // beyond the disk's minors
		EXPECT_EQ(disk_expand_part_tbl(d.disk, -2), -EINVAL);
		// Waits for pending RCU callbacks, so that none is left over when the test ends.
		rcu_barrier();
	});
}

TEST(Disks, BadBlocksAttributeOnlyWithAList)
{
	run([] {
		// Static so that the captureless lambda below can name it.
		static struct badblocks bb;
		ASSERT_EQ(badblocks_init(&bb, 1), 0);
		memdisk with({.name = "bbdisk", .content = [](memdisk &m) { m.disk->bb = &bb; }});
		memdisk without({.name = "nobbdisk"});
		sysfs_mount s;
		struct kobject *k = &disk_to_dev(with.disk)->kobj;
		EXPECT_EQ(s.read(k, "badblocks"), "");
		// A range is a start sector and a length. The start alone is refused, and the list read
		// back shows that it added nothing.
		EXPECT_EQ(s.write(k, "badblocks", "100 8\n"), 6);
		EXPECT_EQ(s.write(k, "badblocks", "100"), -EINVAL);
		EXPECT_EQ(s.read(k, "badblocks"), "100 8\n");
		// Written ranges are recorded as acknowledged.
		EXPECT_EQ(bb.unacked_exist, 0);
		// -2 is -ENOENT: a disk without a list does not offer the attribute.
		EXPECT_EQ(s.read(&disk_to_dev(without.disk)->kobj, "badblocks"), "error -2");
		// The disk outlives this block of calls, so its pointer is cleared before the list is
		// freed.
		with.disk->bb = nullptr;
		badblocks_exit(&bb);
	});
}

TEST(Disks, EventsIntervalParsing)
{
	run([] {
		memdisk d({.name = "events"});
		sysfs_mount s;
		struct kobject *k = &disk_to_dev(d.disk)->kobj;
		// This disk reports no events. Malformed values fail with -EINVAL, while well-formed ones,
		// -1 included, get -ENODEV, so the text is judged before the disk's abilities are.
		EXPECT_EQ(s.read(k, "events_poll_msecs"), "-1\n");
		EXPECT_EQ(s.write(k, "events_poll_msecs", "-2"), -EINVAL);
		EXPECT_EQ(s.write(k, "events_poll_msecs", "\n"), -EINVAL); // nothing but the newline
		EXPECT_EQ(s.write(k, "events_poll_msecs", "x"), -EINVAL);
		EXPECT_EQ(s.write(k, "events_poll_msecs", "-1"), -ENODEV);
		EXPECT_EQ(s.write(k, "events_poll_msecs", "1000"), -ENODEV);
		EXPECT_EQ(s.read(k, "events"), "");
		EXPECT_EQ(s.read(k, "events_async"), "");
		// 16 is the number of minors, and size counts 512-byte sectors.
		EXPECT_EQ(s.read(k, "range"), "16\n");
		EXPECT_EQ(s.read(k, "size"), "2048\n");
		EXPECT_EQ(s.read(k, "ro"), "0\n");
	});
}

namespace {
std::atomic<unsigned> media_changes;
// Reports a pending change once: the exchange takes the flag and resets it in a single step, so
// two checks running at the same time can't both see it.
unsigned check_media(struct gendisk *, unsigned clearing)
{
	return media_changes.exchange(0) ? DISK_EVENT_MEDIA_CHANGE : 0;
}
const struct block_device_operations media_fops = {.check_events = check_media};
} // namespace

TEST(Disks, MediaEventsAndTheirInterval)
{
	run([] {
		// The POLL flag and the check_events callback are what make the interval writable here,
		// unlike on the disk in the previous test.
		memdisk d({.name = "media", .fops = &media_fops, .events = DISK_EVENT_MEDIA_CHANGE,
			   .event_flags = DISK_EVENT_FLAG_UEVENT | DISK_EVENT_FLAG_POLL});
		ASSERT_NE(d.disk->ev, nullptr);
		sysfs_mount s;
		struct kobject *k = &disk_to_dev(d.disk)->kobj;
		EXPECT_EQ(s.read(k, "events"), "media_change\n");
		EXPECT_EQ(s.read(k, "events_poll_msecs"), "-1\n");
		EXPECT_EQ(s.write(k, "events_poll_msecs", "1000"), 4);
		EXPECT_EQ(s.read(k, "events_poll_msecs"), "1000\n");
		EXPECT_EQ(s.write(k, "events_poll_msecs", "-1"), 2); // back to the default
		EXPECT_EQ(s.read(k, "events_poll_msecs"), "-1\n");
		EXPECT_EQ(s.write(k, "events_poll_msecs", "-2"), -EINVAL);
		EXPECT_EQ(s.write(k, "events_poll_msecs", "\n"), -EINVAL);
		// The refused writes have left the default in place.
		EXPECT_EQ(s.read(k, "events_poll_msecs"), "-1\n");

		// A change the driver reports reaches user space and the next clearing.
		uevents.clear();
		uevent_payload_tap = keep_uevent;
		media_changes = 1;
		// The first clearing asks the driver and returns the change. The second finds the flag
		// already taken and returns 0, and the two together must have sent a single uevent.
		EXPECT_EQ(disk_clear_events(d.disk, DISK_EVENT_MEDIA_CHANGE), (unsigned)DISK_EVENT_MEDIA_CHANGE);
		EXPECT_EQ(disk_clear_events(d.disk, DISK_EVENT_MEDIA_CHANGE), 0u);
		uevent_payload_tap = nullptr;
		size_t seen = 0;
		for (auto &e : uevents)
			seen += e.find("DISK_MEDIA_CHANGE=1") != std::string::npos;
		EXPECT_EQ(seen, 1u);
		// Lets event work queued there finish before the disk goes away.
		flush_workqueue(system_freezable_power_efficient_wq);
	});
}

TEST(ProcFiles, PartitionsAndDiskstats)
{
	with_proc([] {
		// Sizes are given in 512-byte sectors whatever the logical block size, while
		// /proc/partitions shows 1 KiB blocks. So 65536 becomes 32768, and 16384 on the 4096-byte
		// disk becomes 8192.
		memdisk a({.name = "pa", .sectors = 65536});
		memdisk b({.name = "pb", .sectors = 16384, .logical = 4096, .physical = 4096});
		memdisk empty({.name = "pz", .sectors = 0});
		a.add_partition(1, 2048, 8192);
		// Eight reads of 8 sectors make 64 sectors, and the two writes make 16. These are the
		// totals expected in diskstats and stat below.
		for (int i = 0; i < 8; i++)
			submit_bio(data_bio(a, REQ_OP_READ, (u64)i * 8, 8, nullptr));
		for (int i = 0; i < 2; i++)
			submit_bio(data_bio(a, REQ_OP_WRITE, 64 + (u64)i * 8, 8, nullptr));
		proc_test::proc_mount m;
		std::string parts = m.read("partitions");
		char want[256];
		EXPECT_EQ(parts.find("major minor  #blocks  name\n\n"), 0u) << parts;
		snprintf(want, sizeof(want), "%4d  %7d %10llu %s\n", a.major, 0, 32768ULL, "pa");
		EXPECT_NE(parts.find(want), std::string::npos) << parts;
		snprintf(want, sizeof(want), "%4d  %7d %10llu %s\n", a.major, 1, 4096ULL, "pa1");
		EXPECT_NE(parts.find(want), std::string::npos) << parts;
		snprintf(want, sizeof(want), "%4d  %7d %10llu %s\n", b.major, 0, 8192ULL, "pb");
		EXPECT_NE(parts.find(want), std::string::npos) << parts;
		// An empty disk is left out here but does appear in diskstats.
		EXPECT_EQ(parts.find(" pz\n"), std::string::npos) << parts;

		std::string stats = m.read("diskstats");
		// The whole disk counts what its driver accounted; the hand-made partition none.
		snprintf(want, sizeof(want), "%4d %7d %s %u %u %u ", a.major, 0, "pa", 8, 0, 64);
		size_t at = stats.find(want);
		ASSERT_NE(at, std::string::npos) << stats;
		// Cut to one line, so that sscanf can't make up for a missing field with numbers from the
		// next disk.
		std::string line = stats.substr(at, stats.find('\n', at) - at);
		unsigned long v[18];
		char name[32];
		// The name goes into its own buffer, so v skips it: v[0] and v[1] are major and minor, and
		// the statistics start at v[2]. Seventeen numbers and the name make 18 conversions.
		ASSERT_EQ(sscanf(line.c_str(), "%lu %lu %31s %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu",
				 &v[0], &v[1], name, &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
				 &v[11], &v[12], &v[13], &v[14], &v[15], &v[16]),
			  18)
			<< line;
		EXPECT_EQ(v[6], 2u);   // writes
		EXPECT_EQ(v[8], 16u);  // sectors written
		EXPECT_EQ(v[10], 0u);  // in flight
		EXPECT_EQ(v[13], 0u);  // discards
		// The partition has a line although it counted no I/O.
		snprintf(want, sizeof(want), "%4d %7d %s ", a.major, 1, "pa1");
		EXPECT_NE(stats.find(want), std::string::npos) << stats;
		snprintf(want, sizeof(want), "%4d %7d %s ", empty.major, 0, "pz");
		EXPECT_NE(stats.find(want), std::string::npos) << stats; // part0 even when empty

		sysfs_mount s;
		struct kobject *k = &disk_to_dev(a.disk)->kobj;
		EXPECT_EQ(s.read(k, "inflight"), "       0        0\n");
		std::string stat = s.read(k, "stat");
		// Three columns of eight characters, each followed by a space, make 27: reads, merges and
		// sectors read.
		EXPECT_EQ(stat.substr(0, 27), "       8        0       64 ") << stat;
		drop_partitions(a);
	});
}

TEST(QueueDirectory, AttributesReadBackAndRefuseBadValues)
{
	run([] {
		// 2048 sectors of 512 bytes are the 1024 KiB expected from both max_hw_sectors_kb and
		// max_sectors_kb.
		memdisk d({.name = "qdir", .logical = 4096, .physical = 4096, .limits = [](struct request_queue *q) {
				   blk_queue_max_hw_sectors(q, 2048);
			   }});
		sysfs_mount s;
		struct kobject *q = &d.queue->kobj;
		struct { const char *name, *text; } reads[] = {
			{"logical_block_size", "4096\n"}, {"hw_sector_size", "4096\n"}, {"physical_block_size", "4096\n"},
			{"max_hw_sectors_kb", "1024\n"}, {"max_sectors_kb", "1024\n"}, {"max_segments", "128\n"},
			{"max_segment_size", "65536\n"}, {"minimum_io_size", "4096\n"}, {"optimal_io_size", "0\n"},
			{"discard_max_bytes", "0\n"}, {"discard_zeroes_data", "0\n"}, {"write_same_max_bytes", "0\n"},
			{"rotational", "1\n"}, {"zoned", "none\n"}, {"nr_zones", "0\n"}, {"nomerges", "0\n"},
			{"scheduler", "none\n"}, {"write_cache", "write through\n"}, {"fua", "0\n"}, {"dax", "0\n"},
			{"read_ahead_kb", "512\n"}, {"io_poll_delay", "-1\n"}, {"nr_requests", "128\n"},
		};
		for (auto &r : reads)
			EXPECT_EQ(s.read(q, r.name), r.text) << r.name;
		// The attribute exists but the read fails with -EINVAL. For io_timeout, -2 means that the
		// file is not there.
		EXPECT_EQ(s.read(q, "wbt_lat_usec"), "error -22");
		EXPECT_EQ(s.read(q, "io_timeout"), "error -2"); // not a multi-queue queue

		EXPECT_EQ(s.write(q, "write_cache", "write back\n"), 11);
		EXPECT_EQ(s.read(q, "write_cache"), "write back\n");
		// Only the exact wording with the space is understood, and a refused write keeps the old
		// setting.
		EXPECT_EQ(s.write(q, "write_cache", "writeback"), -EINVAL);
		EXPECT_EQ(s.read(q, "write_cache"), "write back\n");
		EXPECT_EQ(s.write(q, "nomerges", "1"), 1);
		EXPECT_EQ(s.read(q, "nomerges"), "1\n");
		EXPECT_EQ(s.write(q, "nomerges", "2"), 1);
		EXPECT_EQ(s.read(q, "nomerges"), "2\n");
		// The write is accepted, yet the value stays 0 on this queue.
		EXPECT_EQ(s.write(q, "rq_affinity", "5"), 1);
		EXPECT_EQ(s.read(q, "rq_affinity"), "0\n");
		// A queue without multi-queue operations takes no scheduler, and any name is
		// accepted without effect.
		EXPECT_EQ(s.write(q, "scheduler", "none"), 4);
		EXPECT_EQ(s.write(q, "scheduler", "mq-deadline"), 11);
		EXPECT_EQ(s.read(q, "scheduler"), "none\n");

		// 4294967296 is one more than an unsigned 32-bit value can hold, and 4294967295 below is
		// the largest one accepted. Signs, letters and an empty line are refused too.
		for (const char *bad : {"4294967296", "-1", "abc", "\n"}) {
			EXPECT_EQ(s.write(q, "read_ahead_kb", bad), -EINVAL) << bad;
			EXPECT_EQ(s.write(q, "rotational", bad), -EINVAL) << bad;
		}
		// A text as long as a whole page is refused, and the value read next shows that it changed
		// nothing.
		EXPECT_EQ(s.write(q, "read_ahead_kb", std::string(4096, '7')), -EINVAL);
		EXPECT_EQ(s.read(q, "read_ahead_kb"), "512\n");
		EXPECT_EQ(s.write(q, "read_ahead_kb", "4294967295"), 10);
		EXPECT_EQ(s.write(q, "read_ahead_kb", "256"), 3);
		EXPECT_EQ(s.read(q, "read_ahead_kb"), "256\n");

		// max_sectors_kb: one page up to the hardware limit.
		EXPECT_EQ(s.write(q, "max_sectors_kb", "3"), -EINVAL);
		EXPECT_EQ(s.write(q, "max_sectors_kb", "1025"), -EINVAL);
		EXPECT_EQ(s.read(q, "max_sectors_kb"), "1024\n");
		EXPECT_EQ(s.write(q, "max_sectors_kb", "4"), 1);
		// The limit is kept in sectors: 4 KiB is 8, and 1024 KiB is 2048.
		EXPECT_EQ(d.queue->limits.max_sectors, 8u);
		EXPECT_EQ(s.write(q, "max_sectors_kb", "1024"), 4);
		EXPECT_EQ(d.queue->limits.max_sectors, 2048u);

		// A queue being removed answers nothing.
		blk_queue_flag_set(QUEUE_FLAG_DYING, d.queue);
		EXPECT_EQ(s.read(q, "logical_block_size"), "error -2");
		EXPECT_EQ(s.write(q, "nomerges", "0"), -ENOENT);
		// The flag is taken back so that the disk is torn down from its normal state.
		blk_queue_flag_clear(QUEUE_FLAG_DYING, d.queue);
	});
}
