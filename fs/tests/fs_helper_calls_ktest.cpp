// The file-system helpers from user space, both ABIs: usr/fs_helper_calls.c mounts tmpfs
// with options, asks a pipe for its byte count, tries a command nobody knows, reads a
// terminal's settings and writes vm/drop_caches.
#include <asm/cpufeature.h>
#include <ombri/blkdev.h>
#include <ombri/drop_caches.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

#include "exec_program.h"
#include "../../usr/fs_helper_calls_slots.h"

KTEST_INCBIN(fs_helper_calls_a64, OMBRI_USR_DIR "/fs_helper_calls.a64.exec");
KTEST_INCBIN(fs_helper_calls_a32, OMBRI_USR_DIR "/fs_helper_calls.a32.exec");

namespace {

exec_program::results run64, run32;

void judge(struct ktest *t, const exec_program::results &r)
{
	KTEST_EXPECT_EQ(t, r.slot(H_DONE), 1);
	KTEST_EXPECT_EQ(t, r.slot(H_MKDIR), 0);
	KTEST_EXPECT_EQ(t, r.slot(H_MOUNT_TMPFS), 0);
	KTEST_EXPECT(t, r.slot(H_OPEN_FILE) >= 0);
	// "size=8k" took effect: two pages fit, the third does not.
	KTEST_EXPECT_EQ(t, r.slot(H_WRITE_1), 4096);
	KTEST_EXPECT_EQ(t, r.slot(H_WRITE_2), 4096);
	KTEST_EXPECT_EQ(t, r.slot(H_WRITE_3), -ENOSPC);
	KTEST_EXPECT_EQ(t, r.slot(H_PIPE), 0);
	KTEST_EXPECT_EQ(t, r.slot(H_PIPE_WRITE), 100);
	KTEST_EXPECT_EQ(t, r.slot(H_FIONREAD), 0);
	KTEST_EXPECT_EQ(t, r.slot(H_FIONREAD_VALUE), 100);
	KTEST_EXPECT_EQ(t, r.slot(H_UNKNOWN_IOCTL), -ENOTTY);
	KTEST_EXPECT_EQ(t, r.slot(H_MOUNT_DEVPTS), 0);
	KTEST_EXPECT(t, r.slot(H_OPEN_PTMX) >= 0);
	KTEST_EXPECT_EQ(t, r.slot(H_UNLOCK), 0);
	KTEST_EXPECT(t, r.slot(H_OPEN_SLAVE) >= 0);
	KTEST_EXPECT_EQ(t, r.slot(H_TCGETS), 0);
	// The first run's proc mount may still be there.
	KTEST_EXPECT(t, r.slot(H_MOUNT_PROC) == 0 || r.slot(H_MOUNT_PROC) == -EBUSY);
	KTEST_EXPECT(t, r.slot(H_OPEN_DROP) >= 0);
	// The range is 1 to 4.
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_0), -EINVAL);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_5), -EINVAL);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_1), 2);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_4), 2);
	KTEST_EXPECT_EQ(t, r.slot(H_DROP_1_QUIET), 2);
}

void fs_helper_calls_64(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run64, "/fs_helper_calls.a64", fs_helper_calls_a64,
						   fs_helper_calls_a64_end),
			0);
	judge(t, run64);
}

void fs_helper_calls_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	KTEST_EXPECT_EQ(t, exec_program::run_image(&run32, "/fs_helper_calls.a32", fs_helper_calls_a32,
						   fs_helper_calls_a32_end),
			0);
	judge(t, run32);
	// The same terminal settings, whichever ABI asked.
	KTEST_EXPECT_EQ(t, memcmp(run32.bytes + H_TEXT_OFF, run64.bytes + H_TEXT_OFF, H_TERMIOS_SIZE), 0);
	KTEST_EXPECT(t, run64.result<u32>(H_TEXT_OFF + 8) != 0); // c_cflag was written
}

// ram0 at 64 MiB ("ramdisk_size=65536" on this suite's command line) read whole through
// the block device's page cache: dropping the page cache gives all of it back.
void ram_disk_cache_drops(struct ktest *t)
{
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(1, 0), FMODE_READ, nullptr);
	KTEST_EXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	KTEST_EXPECT_EQ(t, i_size_read(bdev->bd_inode), (loff_t)64 << 20);
	struct address_space *m = bdev->bd_inode->i_mapping;
	int failed = 0;
	for (pgoff_t i = 0; i < 16384; i++) {
		struct page *page = read_mapping_page(m, i, nullptr);
		if (IS_ERR(page)) {
			failed++;
			continue;
		}
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, failed, 0);
	KTEST_EXPECT(t, m->nrpages >= 16384);
	// Pages still in a CPU's batch for the LRU hold its reference: put them on the lists
	// first, as a settled system has them.
	// The counts are read as vm/stat_refresh leaves them, every CPU's difference folded in.
	lru_add_drain_all();
	size_t len = 0;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, vmstat_refresh(nullptr, 0, nullptr, &len, &pos), 0);
	unsigned long before = global_node_page_state(NR_FILE_PAGES);
	iterate_supers(drop_caches_sb_pages, nullptr);
	KTEST_EXPECT_EQ(t, vmstat_refresh(nullptr, 0, nullptr, &len, &pos), 0);
	unsigned long after = global_node_page_state(NR_FILE_PAGES);
	pr_info("ktest: file pages %lu -> %lu, the disk's cache %lu pages\n", before, after, m->nrpages);
	KTEST_EXPECT(t, before >= after + 16384);
	KTEST_EXPECT_EQ(t, m->nrpages, 0ul);
	blkdev_put(bdev, FMODE_READ);
}

struct ktest_case fs_helper_calls_cases[] = {
	KTEST_CASE(fs_helper_calls_64),
	KTEST_CASE(fs_helper_calls_32),
	KTEST_CASE(ram_disk_cache_drops),
	{},
};

} // namespace

KTEST_SUITE(fs_helper_calls, fs_helper_calls_cases);
