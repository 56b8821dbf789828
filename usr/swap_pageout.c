/* Anonymous memory pushed out to swap and read back, as a program sees it: 32 MiB of
 * distinct patterned pages, MADV_PAGEOUT over them, then every page read and checked. The
 * counters are read before and after each step: "pswpout" and "pswpin" of /proc/vmstat, the
 * area's Used column of /proc/swaps, SwapFree of /proc/meminfo, and the pages zram0 stores
 * (its mm_stat's first field, the bytes stored, in pages). Between the two a forked child
 * reads the last page and exits. At the end the pages go out once more and the program
 * switches the area off with swapoff, which must bring every one back. Every answer goes
 * into a slot. On the host-file disk, without the kill, the pages of a tmpfs file (a shared
 * anonymous mapping) go out beside the tagged ones, and swapoff brings them back too. */
#include "lib/user.h"
#include "swap_pageout_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_MADVISE 233
#define NR_SCHED_SETAFFINITY 122
#define NR_SWAPOFF 225
#define NR_MINCORE 232
#define NR_MKNODAT 33
#define NR_NANOSLEEP 101
#define TAG_MAGIC 0x5357415054414721UL /* "!GATPAWS" */
#define MADV_PAGEOUT 21
#define AREA (32L << 20)
#define TEXT_SIZE 16384

/* The decimal number after the first occurrence of key, or -1. */
static long number_after(const char *t, long n, const char *key)
{
	long klen = user_text_length(key);
	for (long i = 0; i + klen <= n; i++) {
		long j = 0;
		while (j < klen && t[i + j] == key[j])
			j++;
		if (j < klen)
			continue;
		long p = i + klen, v = 0;
		while (p < n && (t[p] == ' ' || t[p] == '\t'))
			p++;
		if (p >= n || t[p] < '0' || t[p] > '9')
			return -1;
		while (p < n && t[p] >= '0' && t[p] <= '9')
			v = v * 10 + (t[p++] - '0');
		return v;
	}
	return -1;
}

static long vmstat(char *text, const char *key)
{
	long n = user_read_file(text, TEXT_SIZE, "/swp/proc/vmstat");
	return n > 0 ? number_after(text, n, key) : -1;
}

/* The "Swap:" figure (kB) of the smaps record of the mapping that starts at addr, or -1. */
static long smaps_swap(char *text, unsigned long addr)
{
	long n = user_read_file(text, TEXT_SIZE, "/swp/proc/self/smaps");
	if (n <= 0)
		return -1;
	char start[20];
	int len = 0;
	for (int shift = 60; shift >= 0; shift -= 4) {
		int digit = (int)((addr >> shift) & 0xf);
		if (digit || len || shift < 32)
			start[len++] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
	}
	start[len++] = '-';
	for (long i = 0; i + len <= n; i++) {
		if (i && text[i - 1] != '\n')
			continue;
		int j = 0;
		while (j < len && text[i + j] == start[j])
			j++;
		if (j == len)
			return number_after(text + i, n - i, "\nSwap:");
	}
	return -1;
}

/* The fourth column (Used) of the /dev/zram0 line of /proc/swaps. */
static long swaps_used(char *text)
{
	long n = user_read_file(text, TEXT_SIZE, "/swp/proc/swaps");
	if (n <= 0)
		return -1;
	for (long i = 0; i + 10 <= n; i++) {
		if (!(i == 0 || text[i - 1] == '\n'))
			continue;
		const char *want = "/dev/zram0";
		long j = 0;
		while (j < 10 && text[i + j] == want[j])
			j++;
		if (j < 10)
			continue;
		/* Filename, padding, Type, Size, Used: the third tab-ended field after the name. */
		long p = i + 10, tabs = 0;
		while (p < n && text[p] != '\n' && tabs < 2)
			tabs += text[p++] == '\t';
		long v = 0;
		while (p < n && text[p] >= '0' && text[p] <= '9')
			v = v * 10 + (text[p++] - '0');
		return v;
	}
	return -1;
}

static long stored_pages(char *text)
{
	long n = user_read_file(text, TEXT_SIZE, "/swp/sys/block/zram0/mm_stat");
	if (n <= 0)
		return -1;
	long p = 0, v = 0;
	while (p < n && text[p] == ' ')
		p++;
	while (p < n && text[p] >= '0' && text[p] <= '9')
		v = v * 10 + (text[p++] - '0');
	return v / 4096;
}

static long swap_free_kb(char *text)
{
	long n = user_read_file(text, TEXT_SIZE, "/swp/proc/meminfo");
	return n > 0 ? number_after(text, n, "SwapFree:") : -1;
}

/* The pages of [mem, mem + pages pages) that mincore calls resident, text holding the
 * vector; -1 on an error. */
static long resident_pages(long mem, unsigned long pages, char *text)
{
	long resident = 0;
	for (unsigned long at = 0; at < pages; at += TEXT_SIZE) {
		unsigned long n = pages - at < TEXT_SIZE ? pages - at : TEXT_SIZE;
		if (user_syscall(NR_MINCORE, mem + (long)(at * 4096), (long)(n * 4096), (long)text))
			return -1;
		for (unsigned long i = 0; i < n; i++)
			resident += text[i] & 1;
	}
	return resident;
}

static unsigned long pattern(unsigned long page, unsigned long word) { return page * 0x9e3779b97f4a7c15UL ^ word ^ 0x5a5a; }

static void nap(void)
{
	long ts[2] = {0, 10 * 1000 * 1000};
	user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* Mode 1: 16384 pages, each tagged with the magic and its index, paged out to the
 * host-file disk; with mode bit 1 the program then says so on the kernel log (once the
 * writes are done) and waits to be killed, else it switches the area off and checks them. */
static int tagged_run(s64 *r, unsigned long mode, char *text)
{
	unsigned long pages = 16384, per_page = 4096 / sizeof(unsigned long);
	long mem = user_syscall6(USER_NR_MMAP, 0, (long)(pages * 4096), 3, 0x22, -1, 0);
	if ((unsigned long)mem > -4096UL) {
		r[SP_MAP] = mem;
		return 1;
	}
	unsigned long *words = (unsigned long *)mem;
	for (unsigned long pg = 0; pg < pages; pg++) {
		words[pg * per_page] = TAG_MAGIC;
		words[pg * per_page + 1] = pg;
		for (unsigned long w = 2; w < per_page; w++)
			words[pg * per_page + w] = pattern(pg, w);
	}
	long out_before = vmstat(text, "pswpout ");
	r[SP_PAGEOUT] = user_syscall(NR_MADVISE, mem, (long)(pages * 4096), MADV_PAGEOUT);
	r[SP_TAGGED_PSWPOUT] = vmstat(text, "pswpout ") - out_before;
	/* The writes are submitted; wait for the disk to finish them. */
	for (int i = 0; i < 3000 && vmstat(text, "nr_writeback ") != 0; i++)
		nap();
	if (mode & 2) {
		user_syscall6(NR_MKNODAT, -100, (long)"/swp/kmsg", 0020600, 0x10b, 0, 0);
		user_write_file("/swp/kmsg", "swap_hostdisk: paged out\n");
		for (;;)
			nap();
	}
	/* A tmpfs file's pages go out with them: a shared anonymous mapping is one. */
	unsigned long shm_pages = 1024;
	long shm = user_syscall6(USER_NR_MMAP, 0, (long)(shm_pages * 4096), 3, 0x21, -1, 0);
	if ((unsigned long)shm > -4096UL) {
		r[SP_MAP] = shm;
		return 1;
	}
	unsigned long *shm_words = (unsigned long *)shm;
	for (unsigned long pg = 0; pg < shm_pages; pg++)
		for (unsigned long w = 0; w < per_page; w++)
			shm_words[pg * per_page + w] = pattern(pg + pages, w);
	out_before = vmstat(text, "pswpout ");
	user_syscall(NR_MADVISE, shm, (long)(shm_pages * 4096), MADV_PAGEOUT);
	r[SP_TMPFS_PSWPOUT] = vmstat(text, "pswpout ") - out_before;
	for (int i = 0; i < 3000 && vmstat(text, "nr_writeback ") != 0; i++)
		nap();
	r[SP_TMPFS_SMAPS_SWAP] = smaps_swap(text, (unsigned long)shm);
	r[SP_TAGGED_SWAPOFF] = user_syscall(NR_SWAPOFF, (long)"/dev/hostdisk0", 0, 0);
	long shm_bad = 0;
	for (unsigned long pg = 0; pg < shm_pages; pg++) {
		int ok = 1;
		for (unsigned long w = 0; ok && w < per_page; w++)
			ok = shm_words[pg * per_page + w] == pattern(pg + pages, w);
		shm_bad += !ok;
	}
	r[SP_TMPFS_BAD] = shm_bad;
	long bad = 0;
	for (unsigned long pg = 0; pg < pages; pg++) {
		int ok = words[pg * per_page] == TAG_MAGIC && words[pg * per_page + 1] == pg;
		for (unsigned long w = 2; ok && w < per_page; w++)
			ok = words[pg * per_page + w] == pattern(pg, w);
		bad += !ok;
	}
	r[SP_TAGGED_BAD] = bad;
	r[SP_DONE] = 0x600d;
	return 0;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	user_syscall(NR_MKDIRAT, -100, (long)"/swp", 0555);
	user_syscall(NR_MKDIRAT, -100, (long)"/swp/proc", 0555);
	user_syscall(NR_MKDIRAT, -100, (long)"/swp/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/swp/proc", (long)"proc", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/swp/sys", (long)"sysfs", 0, 0, 0);

	/* One CPU: the slots come in that CPU's batches of 64, all of them used up by 8192
	 * pages, so none is left cached to show as used. */
	unsigned long one_cpu = 1;
	user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(one_cpu), (long)&one_cpu);
	long tmem = user_syscall6(USER_NR_MMAP, 0, TEXT_SIZE, 3, 0x22, -1, 0);
	if ((unsigned long)tmem > -4096UL) {
		r[SP_MAP] = tmem;
		return 1;
	}
	char *text = (char *)tmem;
	if (mode & 1)
		return tagged_run(r, mode, text);
	long mem = user_syscall6(USER_NR_MMAP, 0, AREA, 3, 0x22, -1, 0);
	if ((unsigned long)mem > -4096UL) {
		r[SP_MAP] = mem;
		return 1;
	}
	unsigned long *words = (unsigned long *)mem;
	unsigned long pages = AREA / 4096, per_page = 4096 / sizeof(unsigned long);
	for (unsigned long pg = 0; pg < pages; pg++)
		for (unsigned long w = 0; w < per_page; w++)
			words[pg * per_page + w] = pattern(pg, w);

	long out_before = vmstat(text, "pswpout ");
	r[SP_PAGEOUT] = user_syscall(NR_MADVISE, mem, AREA, MADV_PAGEOUT);
	r[SP_PSWPOUT] = vmstat(text, "pswpout ") - out_before;
	r[SP_USED_OUT] = swaps_used(text);
	r[SP_STORED_OUT] = stored_pages(text);
	r[SP_SWAP_FREE_OUT] = swap_free_kb(text);
	r[SP_MINCORE_OUT] = resident_pages(mem, pages, text);

	/* A child shares every slot (fork copies the swap entries), reads the last page back
	 * and exits: its references go with its address space. */
	long pid = user_fork();
	if (pid == 0) {
		unsigned long last = pages - 1;
		for (unsigned long w = 0; w < per_page; w++)
			if (words[last * per_page + w] != pattern(last, w))
				user_exit_group(3);
		user_exit_group(0);
	}
	r[SP_CHILD] = user_reap(pid);
	r[SP_USED_FORKED] = swaps_used(text);
	r[SP_MINCORE_FORKED] = resident_pages(mem, pages, text);

	long in_before = vmstat(text, "pswpin ");
	long bad = 0;
	for (unsigned long pg = 0; pg < pages; pg++)
		for (unsigned long w = 0; w < per_page; w++)
			if (words[pg * per_page + w] != pattern(pg, w)) {
				bad++;
				break;
			}
	r[SP_BAD_PAGES] = bad;
	r[SP_PSWPIN] = vmstat(text, "pswpin ") - in_before;
	r[SP_USED_IN] = swaps_used(text);
	r[SP_STORED_IN] = stored_pages(text);
	r[SP_SWAP_FREE_IN] = swap_free_kb(text);
	/* Out once more, then the area switched off under them: every page comes back. */
	user_syscall(NR_MADVISE, mem, AREA, MADV_PAGEOUT);
	r[SP_SWAPOFF] = user_syscall(NR_SWAPOFF, (long)"/dev/zram0", 0, 0);
	bad = 0;
	for (unsigned long pg = 0; pg < pages; pg++)
		for (unsigned long w = 0; w < per_page; w++)
			if (words[pg * per_page + w] != pattern(pg, w)) {
				bad++;
				break;
			}
	r[SP_BAD_AFTER_OFF] = bad;
	r[SP_SWAPS_AFTER_OFF] = swaps_used(text);
	r[SP_DONE] = 0x600d;
	return 0;
}
#else
USER_MAIN_64_ONLY
#endif
