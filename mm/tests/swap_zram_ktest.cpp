// Swap on compressed RAM, on the running machine: the first page of a header mkswap wrote
// for a 64 MiB file goes onto a 64 MiB /dev/zram0, swapon takes it, and usr/swap_pageout.c
// pushes 32 MiB of patterned anonymous memory out with MADV_PAGEOUT, forks a child that
// shares the slots, and reads it back, judging the counters as it goes; /proc/swaps shows
// the area while it is on, and the program's swapoff brings every page back once more.
#include "../../fs/tests/exec_program.h"
#include "../../fs/tests/kernel_mount.h"
#include "../../drivers/block/tests/hostdisk.h"
#include "../../usr/swap_pageout_slots.h"
#include "zram_swap.h"

#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <uapi/ombri/fcntl.h>

KTEST_INCBIN(swap_pageout_a64, OMBRI_USR_DIR "/swap_pageout.a64.exec");
KTEST_INCBIN(mkswap_64m_page, OMBRI_SWAP_FIXTURES "/mkswap_64m.page");

namespace {

using zram_swap::make_node;

char swaps_text[1024];

const char *proc_swaps(void)
{
	kernel_mount proc("proc");
	long n = proc.read("swaps", swaps_text, sizeof(swaps_text));
	if (n < 0)
		snprintf(swaps_text, sizeof(swaps_text), "error %ld", n);
	return swaps_text;
}

constexpr const char swaps_header[] = "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n";

void zram_swap(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, (long)(mkswap_64m_page_end - mkswap_64m_page), 4096L);
	if (t->failures)
		return;
	unsigned long total = total_swap_pages;
	const char *step = "";
	int err = zram_swap::swapon_zram0(mkswap_64m_page, &step);
	if (err)
		ktest_fail(t, __FILE__, __LINE__, "swap on zram0: %s failed with %d", step, err);
	if (t->failures)
		return;
	KTEST_EXPECT_EQ(t, total_swap_pages, total + 16383);
	char want[256];
	snprintf(want, sizeof(want), "%s/dev/zram0%30s%s\t65532\t0\t-1\n", swaps_header, " ", "partition");
	KTEST_EXPECT(t, !strcmp(proc_swaps(), want));

	exec_program::results last;
	int status = exec_program::run_image(&last, "/swap_pageout.a64", swap_pageout_a64, swap_pageout_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(SP_PAGEOUT), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_PSWPOUT), 8192);
	KTEST_EXPECT_EQ(t, last.slot(SP_USED_OUT), 32768);
	// The header and every page pushed out.
	KTEST_EXPECT_EQ(t, last.slot(SP_STORED_OUT), 8193);
	KTEST_EXPECT_EQ(t, last.slot(SP_SWAP_FREE_OUT), 65532 - 32768);
	KTEST_EXPECT_EQ(t, last.slot(SP_MINCORE_OUT), 0);
	// The child's fault on the last page read it with read-ahead around it: a window of 8
	// (no history yet counts as 4 hits) centred on the fault and cut at the area's end, the
	// last page and the 3 before it. They stay cached for the parent, which still holds
	// their slots; the child's other references went as it exited.
	KTEST_EXPECT_EQ(t, last.slot(SP_CHILD), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_USED_FORKED), 32768);
	// Still swap entries to the parent, but cached: resident to mincore.
	KTEST_EXPECT_EQ(t, last.slot(SP_MINCORE_FORKED), 4);
	KTEST_EXPECT_EQ(t, last.slot(SP_BAD_PAGES), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_PSWPIN), 8188);
	// Each slot freed at swap-in reached the device at once.
	KTEST_EXPECT_EQ(t, last.slot(SP_USED_IN), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_STORED_IN), 1);
	KTEST_EXPECT_EQ(t, last.slot(SP_SWAP_FREE_IN), 65532);
	pr_info("# swap_zram: pswpout %lld, stored %lld, pswpin %lld", (long long)last.slot(SP_PSWPOUT),
		(long long)last.slot(SP_STORED_OUT), (long long)last.slot(SP_PSWPIN));
	// The program's own swapoff, with every page out, brought them all back.
	KTEST_EXPECT_EQ(t, last.slot(SP_SWAPOFF), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_BAD_AFTER_OFF), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_SWAPS_AFTER_OFF), -1);
	KTEST_EXPECT_EQ(t, total_swap_pages, total);
	KTEST_EXPECT(t, !strcmp(proc_swaps(), swaps_header));
	// Already off.
	struct file *f = filp_open("/dev/zram0", O_RDWR | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		KTEST_EXPECT_EQ(t, swapoff_file(f), -EINVAL);
}

const struct ktest_case swap_zram_cases[] = {
	KTEST_CASE(zram_swap),
	{},
};

// The host-file disk hostdisk0 holds an area mkswap made on the host: 16384 tagged pages
// go out to it. With "ktest.swap_kill=1" the program then waits for the runner's kill and
// the host reads the slots from the file; otherwise a tmpfs file's pages go out with them,
// and the program switches the area off and checks that both came back.
void hostdisk_swap(struct ktest *t)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	KTEST_EXPECT_EQ(t, make_node("/dev", "/dev/hostdisk0", S_IFBLK | 0600, disk_devt(disk)), 0);
	struct file *f = filp_open("/dev/hostdisk0", O_RDWR | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	KTEST_EXPECT_EQ(t, swapon_file("/dev/hostdisk0", f, 0), 0);
	bool kill = ktest_param_ull("ktest.swap_kill", 0);
	exec_program::results last;
	int status = exec_program::run_image(&last, "/swap_pageout.a64", swap_pageout_a64, swap_pageout_a64_end,
					     kill ? 3 : 1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(SP_PAGEOUT), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_TAGGED_PSWPOUT), 16384);
	KTEST_EXPECT_EQ(t, last.slot(SP_TAGGED_SWAPOFF), 0);
	KTEST_EXPECT_EQ(t, last.slot(SP_TAGGED_BAD), 0);
	if (!kill) {
		// The tmpfs file's pages went out too, and came back with the swapoff.
		KTEST_EXPECT_EQ(t, last.slot(SP_TMPFS_PSWPOUT), 1024);
		// No entry of the shared mapping holds them: smaps counts the file's swap.
		KTEST_EXPECT_EQ(t, last.slot(SP_TMPFS_SMAPS_SWAP), 4096);
		KTEST_EXPECT_EQ(t, last.slot(SP_TMPFS_BAD), 0);
	}
	KTEST_EXPECT(t, !strcmp(proc_swaps(), swaps_header));
}

const struct ktest_case swap_hostdisk_cases[] = {
	KTEST_CASE(hostdisk_swap),
	{},
};

} // namespace

KTEST_SUITE(swap_zram, swap_zram_cases);
KTEST_SUITE(swap_hostdisk, swap_hostdisk_cases);
