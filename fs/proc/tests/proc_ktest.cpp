// Proc on the real machine: a mount of "proc" read as a user's tools read it, with every
// CPU the machine brought up.
#include "../../tests/text_contains.h"
#include "../../tests/kernel_mount.h"

#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/hrtimer.h>
#include <ombri/kallsyms.h>
#include <ombri/kstrtox.h>
#include <ombri/kthread.h>
#include <ombri/pid.h>
#include <asm/processor.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <ombri/zlib.h>


// Runs proc, and one sysfs file, on the booted machine by mounting the file system inside the
// kernel and comparing what its files return with live kernel state or with expected text. The
// cases share no state of their own: each makes its own kernel_mount, and most read into a buffer
// they allocate and free. An expectation that fails does not end the case, so cases return by hand
// where a missing mount, file or task would make the next step impossible. The table at the end
// hands the cases to the test runner.
__BEGIN_DECLS
extern const char kernel_config_data[], kernel_config_data_end[];
// Each pair marks the start and end of embedded data, so a size is the difference of the two
// addresses.
extern const char kernel_headers_data[], kernel_headers_data_end[];
__END_DECLS

namespace {


// Walks the text line by line in step with the online CPU mask: the total line comes first, then
// one line for each online CPU in mask order. The file is read in 7-byte pieces, so the output
// must also join up across many short reads.
void stat_has_a_line_per_online_cpu(struct ktest *t)
{
	kernel_mount p("proc");
	KTEST_EXPECT(t, p.mnt);
	if (!p.mnt)
		return;
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("stat", buf, 16384, 7) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "cpu  ", 5));
	unsigned int lines = 0, cpu;
	const char *line = strchr(buf, '\n') + 1;
	for_each_online_cpu(cpu) {
		char want[16];
		// The compared length includes the space after the number, so "cpu1 " cannot match a line
		// that starts with "cpu10 ".
		int n = snprintf(want, sizeof(want), "cpu%u ", cpu);
		KTEST_EXPECT(t, !strncmp(line, want, (size_t)n));
		line = strchr(line, '\n') + 1;
		lines++;
	}
	KTEST_EXPECT_EQ(t, lines, num_online_cpus());
	KTEST_EXPECT(t, num_online_cpus() > 1);
	// After the loop the cursor must stand on "intr ", which proves that no further cpu line
	// follows those of the online CPUs.
	KTEST_EXPECT(t, !strncmp(line, "intr ", 5));
	kfree(buf);
}

void meminfo_shows_the_vmalloc_area(struct ktest *t)
{
	kernel_mount p("proc");
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("meminfo", buf, 8192) > 0);
	KTEST_EXPECT(t, text_contains(buf, "\nVmallocTotal:   262930368 kB\n"));
	KTEST_EXPECT(t, !strncmp(buf, "MemTotal:       ", 16));
	kfree(buf);
}

void self_is_the_reader(struct ktest *t)
{
	kernel_mount p("proc");
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("self/status", buf, 8192) > 0);
	char want[32];
	// The leading newline keeps "PPid:" and "TracerPid:" from matching, and the trailing one keeps
	// pid 12 from matching 123.
	snprintf(want, sizeof(want), "\nPid:\t%d\n", current->pid);
	KTEST_EXPECT(t, text_contains(buf, want));
	KTEST_EXPECT(t, p.read("version", buf, 8192) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "Ombri version ", 14));
	kfree(buf);
}

// The file read in 7-byte pieces joins to the stream the build stored, and that stream
// inflates to the build configuration.
void config_gz_is_the_build_configuration(struct ktest *t)
{
	kernel_mount p("proc");
	size_t size = (size_t)(kernel_config_data_end - kernel_config_data);
	// Eight bytes more than the stream, so a file that ran past its size would return a larger
	// count instead of being cut to fit.
	char *buf = static_cast<char *>(kmalloc(size + 8, GFP_KERNEL));
	KTEST_EXPECT_EQ(t, p.read("config.gz", buf, size + 8, 7), size);
	KTEST_EXPECT(t, !memcmp(buf, kernel_config_data, size));
	KTEST_EXPECT_EQ(t, (u8)buf[0], 0x1f);
	KTEST_EXPECT_EQ(t, (u8)buf[1], 0x8b);

	char *text = static_cast<char *>(kzalloc(65536, GFP_KERNEL));
	z_stream z = {};
	z.workspace = kmalloc((size_t)zlib_inflate_workspacesize(), GFP_KERNEL);
	z.next_in = (const u8 *)buf;
	z.avail_in = size;
	z.next_out = (u8 *)text;
	// One byte less than the zeroed buffer, so the inflated text stays terminated for the string
	// checks below.
	z.avail_out = 65535;
	// Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
	// format.
	KTEST_EXPECT_EQ(t, zlib_inflateInit2(&z, 16 + MAX_WBITS), 0);
	KTEST_EXPECT_EQ(t, zlib_inflate(&z, Z_FINISH), Z_STREAM_END);
	zlib_inflateEnd(&z);
	KTEST_EXPECT(t, !strncmp(text, "# Ombri build configuration\n", 28));
	KTEST_EXPECT(t, text_contains(text, "\nOMBRI_ARCH=arm64\n"));
	kfree(z.workspace);
	kfree(text);
	kfree(buf);
}

// Checks the start of the file and both sides of its end. The position is set anew before each
// later read, because kernel_read moves it on.
void kheaders_end_at_their_size(struct ktest *t)
{
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt);
	if (!sys.mnt)
		return;
	struct file *f = file_open_root(sys.mnt->mnt_root, sys.mnt, "kernel/kheaders.tar.xz", O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	size_t size = (size_t)(kernel_headers_data_end - kernel_headers_data);
	u8 head[6];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, head, sizeof(head), &pos), sizeof(head));
	static const u8 xz_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
	KTEST_EXPECT(t, !memcmp(head, xz_magic, sizeof(head)));
	pos = (loff_t)size;
	KTEST_EXPECT_EQ(t, kernel_read(f, head, sizeof(head), &pos), 0);
	// Two bytes before the end, a request for six must come back short with exactly 2.
	pos = (loff_t)size - 2;
	KTEST_EXPECT_EQ(t, kernel_read(f, head, sizeof(head), &pos), 2);
	fput(f);
}

namespace timer_list_case {
// The timer is cancelled long before its hour is up, so this serves only as a callback whose name
// or address the report can show.
enum hrtimer_restart never_fires(struct hrtimer *) { return HRTIMER_NORESTART; }
}

// The timer report: its header, every online CPU with its eight bases, a queued timer by its
// callback's name, and each CPU's tick device.
void timer_list_shows_queued_timers(struct ktest *t)
{
	kernel_mount p("proc");
	struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer.function = timer_list_case::never_fires;
	hrtimer_start(&timer, 3600 * NSEC_PER_SEC, HRTIMER_MODE_REL);
	constexpr size_t SIZE = 256 * 1024;
	char *buf = static_cast<char *>(vmalloc(SIZE));
	KTEST_EXPECT(t, p.read("timer_list", buf, SIZE, 1000) > 0);
	// The timer lives on this stack frame, so it has to leave the queue before the function
	// returns; it stays queued until the report has been read.
	hrtimer_cancel(&timer);
	static const char header[] = "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ";
	KTEST_EXPECT(t, !strncmp(buf, header, sizeof(header) - 1));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char want[40];
		snprintf(want, sizeof(want), "\ncpu: %u\n clock 0:\n", cpu);
		KTEST_EXPECT(t, text_contains(buf, want));
		snprintf(want, sizeof(want), "Per CPU device: %u\nClock Event Device: arch_sys_timer\n", cpu);
		KTEST_EXPECT(t, text_contains(buf, want));
	}
	// The callback by its symbol when the symbol table knows it, else by its address.
	char name[KSYM_NAME_LEN];
	if (kallsyms_lookup((unsigned long)timer_list_case::never_fires, nullptr, nullptr, nullptr, name))
		KTEST_EXPECT(t, text_contains(buf, name));
	else
		KTEST_EXPECT(t, text_contains(buf, ">, <"));
	KTEST_EXPECT(t, text_contains(buf, ", S:01\n # expires at "));
	// Clock 7 is the last of the eight bases. Unlike clock 0 above, it is looked for once in the
	// whole text and not for each CPU.
	KTEST_EXPECT(t, text_contains(buf, "\n clock 7:\n"));
	KTEST_EXPECT(t, text_contains(buf, "Broadcast device\n"));
	KTEST_EXPECT(t, text_contains(buf, "\ntick_broadcast_mask: "));
	vfree(buf);
}

// What other parts put under /proc: the line disciplines and the SysRq and pipe settings.
void subsystem_files(struct ktest *t)
{
	kernel_mount p("proc");
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("tty/ldiscs", buf, 4096) > 0);
	KTEST_EXPECT(t, text_contains(buf, "n_tty       0\n"));
	KTEST_EXPECT(t, text_contains(buf, "n_null     27\n"));
	KTEST_EXPECT(t, p.read("sys/kernel/sysrq", buf, 4096) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "50\n"));
	KTEST_EXPECT(t, p.read("sys/fs/pipe-max-size", buf, 4096) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "1048576\n"));
	// Write-only, for root.
	struct file *f = file_open_root(p.mnt->mnt_root, p.mnt, "sysrq-trigger", O_WRONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		// The mask drops the file type bits, leaving 0200: write permission for the owner and
		// nothing else.
		KTEST_EXPECT_EQ(t, file_inode(f)->i_mode & 07777, 0200);
		fput(f);
	}
	kfree(buf);
}

// A sleeping kernel thread seen from its directory: kthreadd sleeps in its own loop, so its
// call chain returns into kthreadd; the wait channel is that place by name, or "0" while no
// symbol table names it. Each line's bracketed address is 0. kthreadd may be making a task
// for someone just now: the files are read while it sleeps, and read again when it switched
// meanwhile.
struct sleeper_view {
	// format_ok starts true and is cleared by a bad line, while the others must be earned. A view
	// that was never filled in therefore fails the case.
	bool wchan_ok = false, format_ok = true, in_kthreadd = false;
	int lines = 0;
};

// Means something only while the task sleeps, which the caller checks before and after. The one
// buffer serves both files, so the wait channel is judged before the stack overwrites it.
sleeper_view read_sleeper(kernel_mount &p, struct task_struct *task, char *buf)
{
	sleeper_view v;
	char name[KSYM_NAME_LEN];
	unsigned long wchan = get_wchan(task);
	bool named = wchan && kallsyms_lookup(wchan, nullptr, nullptr, nullptr, name);
	v.wchan_ok = p.read("2/wchan", buf, 4096) > 0 && !strcmp(buf, named ? name : "0");
	if (p.read("2/stack", buf, 4096) <= 0) {
		v.format_ok = false;
		return v;
	}
	// Cuts the text into lines in place. A last line without a newline counts as bad format.
	for (char *line = buf; *line;) {
		char *nl = strchr(line, '\n');
		if (!nl || strncmp(line, "[<0>] ", 6)) {
			v.format_ok = false;
			break;
		}
		*nl = 0;
		v.lines++;
		// Without symbols the text after the six-character prefix is a hexadecimal address. It
		// counts as kthreadd when it lies above the function's entry and less than 0x1000 bytes
		// from it; with symbols, the "+" keeps longer names that begin with kthreadd from
		// matching.
		unsigned long at = simple_strtoull(line + 6, nullptr, 16);
		if (!strncmp(line + 6, "kthreadd+", 9) ||
		    (at > (unsigned long)kthreadd && at < (unsigned long)kthreadd + 0x1000))
			v.in_kthreadd = true;
		line = nl + 1;
	}
	return v;
}

void kernel_context_of_a_sleeper(struct ktest *t)
{
	kernel_mount p("proc");
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	struct task_struct *kthreadd_task = find_get_task_by_vpid(2);
	KTEST_EXPECT(t, kthreadd_task != NULL);
	if (!kthreadd_task)
		return;
	sleeper_view v;
	for (int tries = 0; tries < 1000; tries++) {
		if (!wait_task_inactive(kthreadd_task, TASK_INTERRUPTIBLE)) {
			msleep(1);
			continue;
		}
		// The sum of voluntary and involuntary switches dates the reading: 40 before and 41 after
		// means kthreadd ran in between, and the files are read again.
		unsigned long switches = READ_ONCE(kthreadd_task->nvcsw) + READ_ONCE(kthreadd_task->nivcsw);
		v = read_sleeper(p, kthreadd_task, buf);
		// Equal counts alone are not enough, since a task that woke and is still running has not
		// been counted as switching out yet. The second wait_task_inactive rules that out. After
		// 1000 tries the last view is judged as it is.
		if (switches == READ_ONCE(kthreadd_task->nvcsw) + READ_ONCE(kthreadd_task->nivcsw) &&
		    wait_task_inactive(kthreadd_task, TASK_INTERRUPTIBLE))
			break;
	}
	// Drops the reference taken by the lookup, which kept the task valid through all the tries;
	// the view holds plain values and outlives it.
	put_task_struct(kthreadd_task);
	KTEST_EXPECT(t, v.wchan_ok);
	KTEST_EXPECT(t, v.format_ok);
	KTEST_EXPECT(t, v.lines >= 2 && v.lines <= 64);
	KTEST_EXPECT(t, v.in_kthreadd);
	kfree(buf);
}

// The listings of the reader's namespace, and the memory reports at the root.
void mount_listings_and_memory_reports(struct ktest *t)
{
	kernel_mount p("proc");
	constexpr size_t SIZE = 64 * 1024;
	// This buffer is itself a vmalloc area, so vmallocinfo has at least one such entry to show
	// below.
	char *buf = static_cast<char *>(vmalloc(SIZE));
	KTEST_EXPECT(t, p.read("mounts", buf, SIZE) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "rootfs / rootfs rw", 18));
	KTEST_EXPECT(t, p.read("self/mountinfo", buf, SIZE) > 0);
	KTEST_EXPECT(t, text_contains(buf, " / / rw"));
	KTEST_EXPECT(t, p.read("vmstat", buf, SIZE, 7) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "nr_free_pages ", 14));
	KTEST_EXPECT(t, text_contains(buf, "\npgfault "));
	KTEST_EXPECT(t, p.read("buddyinfo", buf, SIZE) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "Node 0, zone ", 13));
	KTEST_EXPECT(t, p.read("zoneinfo", buf, SIZE) > 0);
	KTEST_EXPECT(t, text_contains(buf, "\n  pages free     "));
	KTEST_EXPECT(t, p.read("pagetypeinfo", buf, SIZE) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "Page block order: 10\n", 21));
	KTEST_EXPECT(t, p.read("vmallocinfo", buf, SIZE) > 0);
	KTEST_EXPECT(t, text_contains(buf, " vmalloc\n"));
	vfree(buf);
}

// New cases go above the empty entry, which closes the table.
const struct ktest_case proc_cases[] = {
	KTEST_CASE(stat_has_a_line_per_online_cpu),
	KTEST_CASE(meminfo_shows_the_vmalloc_area),
	KTEST_CASE(self_is_the_reader),
	KTEST_CASE(config_gz_is_the_build_configuration),
	KTEST_CASE(kheaders_end_at_their_size),
	KTEST_CASE(timer_list_shows_queued_timers),
	KTEST_CASE(subsystem_files),
	KTEST_CASE(kernel_context_of_a_sleeper),
	KTEST_CASE(mount_listings_and_memory_reports),
	{},
};

} // namespace

KTEST_SUITE(proc, proc_cases);
