// Proc on the real machine: a mount of "proc" read as a user's tools read it, with every
// CPU the machine brought up.
#include <ombri/cpumask.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/hrtimer.h>
#include <ombri/kallsyms.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <ombri/zlib.h>

#include "proc_view.h"

__BEGIN_DECLS
extern const char kernel_config_data[], kernel_config_data_end[];
extern const char kernel_headers_data[], kernel_headers_data_end[];
__END_DECLS

namespace {

using proc_ktest::contains;
using proc_ktest::proc_view;

void stat_has_a_line_per_online_cpu(struct ktest *t)
{
	proc_view p;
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
		int n = snprintf(want, sizeof(want), "cpu%u ", cpu);
		KTEST_EXPECT(t, !strncmp(line, want, (size_t)n));
		line = strchr(line, '\n') + 1;
		lines++;
	}
	KTEST_EXPECT_EQ(t, lines, num_online_cpus());
	KTEST_EXPECT(t, num_online_cpus() > 1);
	KTEST_EXPECT(t, !strncmp(line, "intr ", 5));
	kfree(buf);
}

void meminfo_shows_the_vmalloc_area(struct ktest *t)
{
	proc_view p;
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("meminfo", buf, 8192) > 0);
	KTEST_EXPECT(t, contains(buf, "\nVmallocTotal:   262930368 kB\n"));
	KTEST_EXPECT(t, !strncmp(buf, "MemTotal:       ", 16));
	kfree(buf);
}

void self_is_the_reader(struct ktest *t)
{
	proc_view p;
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("self/status", buf, 8192) > 0);
	char want[32];
	snprintf(want, sizeof(want), "\nPid:\t%d\n", current->pid);
	KTEST_EXPECT(t, contains(buf, want));
	KTEST_EXPECT(t, p.read("version", buf, 8192) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "Ombri version ", 14));
	kfree(buf);
}

// The file read in 7-byte pieces joins to the stream the build stored, and that stream
// inflates to the build configuration.
void config_gz_is_the_build_configuration(struct ktest *t)
{
	proc_view p;
	size_t size = (size_t)(kernel_config_data_end - kernel_config_data);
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
	z.avail_out = 65535;
	KTEST_EXPECT_EQ(t, zlib_inflateInit2(&z, 16 + MAX_WBITS), 0);
	KTEST_EXPECT_EQ(t, zlib_inflate(&z, Z_FINISH), Z_STREAM_END);
	zlib_inflateEnd(&z);
	KTEST_EXPECT(t, !strncmp(text, "# Ombri build configuration\n", 28));
	KTEST_EXPECT(t, contains(text, "\nOMBRI_ARCH=arm64\n"));
	kfree(z.workspace);
	kfree(text);
	kfree(buf);
}

void kheaders_end_at_their_size(struct ktest *t)
{
	proc_view sys("sysfs");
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
	pos = (loff_t)size - 2;
	KTEST_EXPECT_EQ(t, kernel_read(f, head, sizeof(head), &pos), 2);
	fput(f);
}

namespace timer_list_case {
enum hrtimer_restart never_fires(struct hrtimer *) { return HRTIMER_NORESTART; }
}

// The timer report: its header, every online CPU with its eight bases, a queued timer by its
// callback's name, and each CPU's tick device.
void timer_list_shows_queued_timers(struct ktest *t)
{
	proc_view p;
	struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer.function = timer_list_case::never_fires;
	hrtimer_start(&timer, 3600 * NSEC_PER_SEC, HRTIMER_MODE_REL);
	constexpr size_t SIZE = 256 * 1024;
	char *buf = static_cast<char *>(vmalloc(SIZE));
	KTEST_EXPECT(t, p.read("timer_list", buf, SIZE, 1000) > 0);
	hrtimer_cancel(&timer);
	static const char header[] = "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ";
	KTEST_EXPECT(t, !strncmp(buf, header, sizeof(header) - 1));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char want[40];
		snprintf(want, sizeof(want), "\ncpu: %u\n clock 0:\n", cpu);
		KTEST_EXPECT(t, contains(buf, want));
		snprintf(want, sizeof(want), "Per CPU device: %u\nClock Event Device: arch_sys_timer\n", cpu);
		KTEST_EXPECT(t, contains(buf, want));
	}
	// The callback by its symbol when the symbol table knows it, else by its address.
	char name[KSYM_NAME_LEN];
	if (kallsyms_lookup((unsigned long)timer_list_case::never_fires, nullptr, nullptr, nullptr, name))
		KTEST_EXPECT(t, contains(buf, name));
	else
		KTEST_EXPECT(t, contains(buf, ">, <"));
	KTEST_EXPECT(t, contains(buf, ", S:01\n # expires at "));
	KTEST_EXPECT(t, contains(buf, "\n clock 7:\n"));
	KTEST_EXPECT(t, contains(buf, "Broadcast device\n"));
	KTEST_EXPECT(t, contains(buf, "\ntick_broadcast_mask: "));
	vfree(buf);
}

// What other parts put under /proc: the line disciplines and the SysRq and pipe settings.
void subsystem_files(struct ktest *t)
{
	proc_view p;
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("tty/ldiscs", buf, 4096) > 0);
	KTEST_EXPECT(t, contains(buf, "n_tty       0\n"));
	KTEST_EXPECT(t, contains(buf, "n_null     27\n"));
	KTEST_EXPECT(t, p.read("sys/kernel/sysrq", buf, 4096) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "50\n"));
	KTEST_EXPECT(t, p.read("sys/fs/pipe-max-size", buf, 4096) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "1048576\n"));
	// Write-only, for root.
	struct file *f = file_open_root(p.mnt->mnt_root, p.mnt, "sysrq-trigger", O_WRONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KTEST_EXPECT_EQ(t, file_inode(f)->i_mode & 07777, 0200);
		fput(f);
	}
	kfree(buf);
}

const struct ktest_case proc_cases[] = {
	KTEST_CASE(stat_has_a_line_per_online_cpu),
	KTEST_CASE(meminfo_shows_the_vmalloc_area),
	KTEST_CASE(self_is_the_reader),
	KTEST_CASE(config_gz_is_the_build_configuration),
	KTEST_CASE(kheaders_end_at_their_size),
	KTEST_CASE(timer_list_shows_queued_timers),
	KTEST_CASE(subsystem_files),
	{},
};

} // namespace

KTEST_SUITE(proc, proc_cases);
