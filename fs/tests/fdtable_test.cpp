// Descriptor tables and open-file objects on the host: growth steps and the nr_open cap,
// number reuse, duplication, close-on-exec, copies at fork, the light look-ups, the
// open-file limit and deferred release.
#include "file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/interrupt.h>
#include <ombri/sysctl.h>
#include <ombri/task_work.h>

using namespace vfs_test;
using namespace file_test;

extern "C" long sys_dup2(unsigned int, unsigned int);
extern "C" long sys_dup3(unsigned int, unsigned int, int);
extern "C" long sys_close(unsigned int);

namespace {

// Counts releases of the files opened with it.
int releases;
// Runs once per file at its final release, not once per close, so a test can tell a dropped
// descriptor from a released file. Tests that read the counter set it to 0 first.
int count_release(struct inode *, struct file *)
{
	releases++;
	return 0;
}
const struct file_operations counted_fops = {.release = count_release};

TEST(Fdtable, GrowsToThePowerOfTwoAboveTheDescriptor)
{
	// A table of n slots serves descriptors 0 to n - 1, so 63 still fits the first 64 while 64
	// needs 128, and 1024 needs 2048.
	struct {
		unsigned int fd;
		unsigned int slots;
	} cases[] = {{63, 64}, {64, 128}, {127, 128}, {128, 256}, {1000, 1024}, {1023, 1024}, {1024, 2048}};
	run_in_task([&] {
		pseudo_files pf;
		for (auto c : cases) {
			// A new table for each case, so the size seen does not come from an earlier case's
			// growth. The 4096 raises the descriptor limit, since 1024 is refused under the
			// default one.
			own_files t(4096);
			int fd0 = pf.install(&plain_fops);
			ASSERT_EQ(fd0, 0);
			EXPECT_EQ(sys_dup3(0, c.fd, 0), (long)c.fd) << c.fd;
			EXPECT_EQ(t.fdt()->max_fds, c.slots) << c.fd;
		}
	});
}

TEST(Fdtable, NrOpenCapsTheTableInWholeWords)
{
	run_in_task([&] {
		pseudo_files pf;
		// The cap is a global, so it is saved here and put back for the other tests.
		int saved = sysctl_nr_open;
		sysctl_nr_open = 600;
		struct file *f = pf.open(&plain_fops);
		{
			own_files t(4096);
			// 600 descriptors take 9.375 words of 64 bits; rounded up, 10 words make 640 slots.
			EXPECT_EQ(f_dupfd(599, f, 0), 599);
			EXPECT_EQ(t.fdt()->max_fds, 640u) << "600 rounded up to whole words, not 1024";
		}
		{
			own_files t(4096);
			// Slots 600 to 639 exist in a grown table, but the cap still rules the number itself,
			// and the refusal comes without growing the table.
			EXPECT_EQ(f_dupfd(600, f, 0), -EMFILE);
			EXPECT_EQ(t.fdt()->max_fds, 64u);
			ASSERT_EQ(pf.install(&plain_fops), 0);
			// dup3 reports a number beyond the table's reach as a bad descriptor.
			EXPECT_EQ(sys_dup3(0, 600, 0), -EBADF);
		}
		sysctl_nr_open = saved;
		// f_dupfd took a reference of its own for the descriptor, so the one from the open is
		// dropped here.
		fput(f);
	});
}

TEST(Fdtable, LowestFreeNumberIsReused)
{
	run_in_task([&] {
		pseudo_files pf;
		own_files t;
		for (int i = 0; i < 10; i++)
			ASSERT_EQ(pf.install(&plain_fops), i);
		// next_fd is where the next search starts; no number below it is free.
		EXPECT_EQ(t.files()->next_fd, 10u);
		EXPECT_EQ(sys_close(3), 0);
		// Closing a lower number pulls the start back to it, or 3 would not be found again.
		EXPECT_EQ(t.files()->next_fd, 3u);
		EXPECT_EQ(pf.install(&plain_fops), 3);
		EXPECT_EQ(pf.install(&plain_fops), 10);
		EXPECT_EQ(sys_close(3), 0);
		EXPECT_EQ(sys_close(3), -EBADF);
		// 100000 lies past the end of the table, so a bounds check has to answer before any slot
		// is read.
		EXPECT_EQ(sys_close(100000), -EBADF);
		// A reserved number is not installed: close does not see it, and put gives it back.
		int r = get_unused_fd_flags(0);
		EXPECT_EQ(r, 3);
		EXPECT_EQ(sys_close(3), -EBADF);
		put_unused_fd(3);
		EXPECT_EQ(get_unused_fd_flags(0), 3);
		put_unused_fd(3);
	});
}

TEST(Fdtable, WholeWordsAreSkippedThroughTheSummary)
{
	run_in_task([&] {
		pseudo_files pf;
		own_files t(4096);
		for (int i = 0; i < 130; i++)
			ASSERT_EQ(pf.install(&plain_fops), i);
		// Descriptors 0 to 129 fill words 0 (0 to 63) and 1 (64 to 127) and put two in word 2. A
		// full word has its bit set in the summary, so bits 0 and 1 give 3.
		EXPECT_EQ(t.fdt()->full_fds_bits[0], 3ul);
		EXPECT_EQ(sys_close(70), 0);
		// 70 is in word 1, so one free number there clears bit 1 and leaves 1.
		EXPECT_EQ(t.fdt()->full_fds_bits[0], 1ul);
		// From 0 the search skips word 0 and finds 70 in word 1.
		EXPECT_EQ(__alloc_fd(t.files(), 0, 4096, 0), 70);
		put_unused_fd(70);
	});
}

TEST(Fdtable, DupFamilyErrors)
{
	run_in_task([&] {
		pseudo_files pf;
		own_files t;
		for (int i = 0; i < 6; i++)
			pf.install(&plain_fops);
		EXPECT_EQ(sys_close(4), 0);
		// The calls run while the array is built, in the order written, and the last one leaves
		// 1023 open for the checks after the loop.
		struct {
			const char *what;
			long got, want;
		} cases[] = {
			{"dup2 onto itself, open", sys_dup2(5, 5), 5},
			{"dup2 onto itself, closed", sys_dup2(4, 4), -EBADF},
			{"dup3 onto itself", sys_dup3(5, 5, 0), -EINVAL},
			{"dup3 unknown flag", sys_dup3(5, 7, 0x40), -EINVAL},
			{"dup3 from a closed number", sys_dup3(4, 7, 0), -EBADF},
			{"dup3 past RLIMIT_NOFILE", sys_dup3(5, 1024, 0), -EBADF},
			{"dup3 below RLIMIT_NOFILE", sys_dup3(5, 1023, 0), 1023},
		};
		for (auto &c : cases)
			EXPECT_EQ(c.got, c.want) << c.what;
		struct file *five = fget(5);
		// A start at the limit of 1024 is an invalid argument; a start below it with no free
		// number left before the limit is -EMFILE.
		EXPECT_EQ(f_dupfd(1024, five, 0), -EINVAL);
		EXPECT_EQ(f_dupfd(1023, five, 0), -EMFILE) << "1023 is taken by the dup3 above";
		EXPECT_EQ(f_dupfd(6, five, 0), 6);
		EXPECT_EQ(atomic_long_read(&five->f_count), 4) << "slots 5, 6 and 1023, and ours";
		fput(five);
		// dup3 with O_CLOEXEC marks only the new number, and replacing an open one closes it.
		EXPECT_EQ(sys_dup3(5, 0, O_CLOEXEC), 0);
		EXPECT_TRUE(get_close_on_exec(0));
		EXPECT_FALSE(get_close_on_exec(5));
		EXPECT_EQ(sys_dup3(5, 0, 0), 0);
		// The mark belongs to the number, so a dup3 without O_CLOEXEC must clear what the previous
		// one set.
		EXPECT_FALSE(get_close_on_exec(0));
		// A number a concurrent open has reserved is busy.
		int r = get_unused_fd_flags(0);
		EXPECT_EQ(sys_dup3(5, (unsigned)r, 0), -EBUSY);
		put_unused_fd((unsigned)r);
	});
}

TEST(Fdtable, CloseOnExecClosesOnlyMarkedDescriptors)
{
	run_in_task([&] {
		pseudo_files pf;
		own_files t(4096);
		releases = 0;
		for (int i = 0; i < 200; i++)
			pf.install(&counted_fops, i % 3 == 0 ? O_CLOEXEC : 0);
		do_close_on_exec(t.files());
		flush_delayed_fput();
		// Descriptors 0, 3, up to 198 are marked: 198 / 3 + 1 = 67. Their releases are deferred,
		// hence the flush before counting.
		EXPECT_EQ(releases, 67);
		for (unsigned int i = 0; i < 200; i++)
			EXPECT_EQ(__fcheck_files(t.files(), i) != nullptr, i % 3 != 0) << i;
		EXPECT_EQ(t.files()->next_fd, 0u);
	});
}

TEST(Fdtable, ForkCopiesInstalledButNotReservedDescriptors)
{
	run_in_task([&] {
		pseudo_files pf;
		own_files t(4096);
		for (int i = 0; i < 100; i++)
			pf.install(&plain_fops);
		// A sibling's open in progress holds 100; 99 is closed again.
		int reserved = get_unused_fd_flags(0);
		ASSERT_EQ(reserved, 100);
		EXPECT_EQ(sys_close(99), 0);
		int err = 1;
		struct files_struct *child = dup_fd(t.files(), &err);
		ASSERT_NE(child, nullptr);
		struct fdtable *cfdt = files_fdtable(child);
		EXPECT_EQ(cfdt->max_fds, 128u);
		// The reservation has no file in its slot yet. Copied, its bit would stay set in the child
		// with nobody there to install or give back the number.
		EXPECT_FALSE(test_bit(100, cfdt->open_fds));
		EXPECT_FALSE(test_bit(99, cfdt->open_fds));
		EXPECT_TRUE(test_bit(98, cfdt->open_fds));
		EXPECT_EQ(__fcheck_files(child, 98), __fcheck_files(t.files(), 98));
		// One reference for each table: the child shares the open file and does not get a new one.
		EXPECT_EQ(atomic_long_read(&__fcheck_files(child, 98)->f_count), 2);
		put_files_struct(child);
		put_unused_fd((unsigned)reserved);
	});
}

TEST(Fdtable, LightLookupsTakeReferencesOnlyForSharedTables)
{
	run_in_task([&] {
		pseudo_files pf;
		own_files t;
		int fd = pf.install(&plain_fops);
		struct file *f = __fcheck_files(t.files(), (unsigned)fd);
		// Set by hand, so that fdget_pos considers the position lock for this file.
		f->f_mode |= FMODE_ATOMIC_POS;

		struct fd a = fdget_pos((unsigned)fd);
		EXPECT_EQ(a.file, f);
		EXPECT_EQ(a.flags, 0u) << "a single user needs neither a reference nor the lock";
		fdput_pos(a);

		atomic_inc(&t.files()->count); // a second thread shares the table
		struct fd b = fdget_pos((unsigned)fd);
		// Another user of the table could close the number or move the position meanwhile, so the
		// file is pinned and the lock held until fdput_pos.
		EXPECT_EQ(b.flags, (unsigned)(FDPUT_FPUT | FDPUT_POS_UNLOCK));
		EXPECT_TRUE(mutex_is_locked(&f->f_pos_lock));
		fdput_pos(b);
		EXPECT_FALSE(mutex_is_locked(&f->f_pos_lock));
		EXPECT_EQ(atomic_long_read(&f->f_count), 1);
		atomic_dec(&t.files()->count);

		// O_PATH files are found only by the raw look-ups.
		f->f_mode |= FMODE_PATH;
		EXPECT_EQ(fget((unsigned)fd), nullptr);
		EXPECT_EQ(fdget((unsigned)fd).file, nullptr);
		EXPECT_EQ(fdget_raw((unsigned)fd).file, f);
		struct file *raw = fget_raw((unsigned)fd);
		EXPECT_EQ(raw, f);
		fput(raw);
		f->f_mode &= ~FMODE_PATH;
		EXPECT_EQ(fget(1000), nullptr);
	});
}

TEST(Fdtable, CloseReportsAnInterruptedFlushAsEintrWithTheDescriptorGone)
{
	// Static, so the operation below can read it without a capture; a lambda that captures cannot
	// become a plain function pointer.
	static int flush_result;
	static const struct file_operations flushing = {
		.flush = [](struct file *, fl_owner_t) { return flush_result; },
	};
	int results[] = {-ERESTARTSYS, -ERESTARTNOINTR, -ERESTARTNOHAND, -ERESTART_RESTARTBLOCK, -EIO, 0};
	int want[] = {-EINTR, -EINTR, -EINTR, -EINTR, -EIO, 0};
	run_in_task([&] {
		pseudo_files pf;
		own_files t;
		for (size_t i = 0; i < ARRAY_SIZE(results); i++) {
			flush_result = results[i];
			int fd = pf.install(&flushing);
			// A restart would run close again on a number that is already free and may by then
			// name another file, so the restart codes must not reach the caller.
			EXPECT_EQ(sys_close((unsigned)fd), want[i]) << results[i];
			EXPECT_EQ(fget((unsigned)fd), nullptr);
		}
	});
}

TEST(FileTable, ReleaseIsDeferredFromKernelThreadsAndInterrupts)
{
	run_in_task([&] {
		pseudo_files pf;
		releases = 0;
		struct file *f = pf.open(&counted_fops);
		fput(f);
		EXPECT_EQ(releases, 0) << "a kernel thread's release waits for the work item";
		flush_delayed_fput();
		EXPECT_EQ(releases, 1);

		f = pf.open(&counted_fops);
		// irq_enter makes the context count as an interrupt, where a release that may sleep cannot
		// run. Interrupts stay off meanwhile, as in a real handler.
		unsigned long flags;
		local_irq_save(flags);
		irq_enter();
		fput(f);
		irq_exit();
		local_irq_restore(flags);
		EXPECT_EQ(releases, 1);
		flush_delayed_fput();
		EXPECT_EQ(releases, 2);

		// A process releases on its way back to user space, through task work.
		current->flags &= ~PF_KTHREAD;
		f = pf.open(&counted_fops);
		fput(f);
		EXPECT_EQ(releases, 2);
		// Takes the place of the return to user space, which this task does not make.
		task_work_run();
		EXPECT_EQ(releases, 3);
		current->flags |= PF_KTHREAD;
		// Queuing task work raises this flag; with no return to user space to clear it, it is
		// taken down here.
		clear_thread_flag(TIF_NOTIFY_RESUME);

		f = pf.open(&counted_fops);
		__fput_sync(f);
		EXPECT_EQ(releases, 4);
	});
}

TEST(FileTable, FileMaxRefusesAllButTheAdministratorAndReportsOnlyNewHighs)
{
	run_in_task([&] {
		cred_test::boot_once();
		unsigned long saved = files_stat.max_files;
		char buf[64];
		size_t len = sizeof(buf);
		loff_t pos = 0;
		ASSERT_EQ(proc_nr_files(&files_sysctl_table[0], 0, buf, &len, &pos), 0);
		unsigned long nr, zero, max;
		ASSERT_EQ(sscanf(buf, "%lu %lu %lu", &nr, &zero, &max), 3) << buf;
		EXPECT_EQ(zero, 0ul);
		EXPECT_EQ(max, saved);

		// Enough open files that the count's fast read has moved past any per-CPU batch.
		std::vector<struct file *> held;
		auto open_more = [&](int n) {
			for (int i = 0; i < n; i++) {
				struct file *f = file_alloc_counted(O_RDONLY, current_cred());
				ASSERT_FALSE(IS_ERR(f)) << "CAP_SYS_ADMIN is never refused";
				held.push_back(f);
			}
		};
		// The capability is dropped inside the captured call, so this one allocation is refused
		// while open_more keeps its right to pass the limit.
		auto refused = [&] {
			return captured([&] {
				cred_test::without_capability no(CAP_SYS_ADMIN);
				EXPECT_EQ(file_alloc_counted(O_RDONLY, current_cred()), ERR_PTR(-ENFILE));
			});
		};
		open_more(200);
		files_stat.max_files = 1;
		open_more(1);
		std::string log = refused();
		EXPECT_EQ(count_of(log, "VFS: file-max limit 1 reached"), 1u) << log;
		EXPECT_EQ(count_of(refused(), "file-max limit"), 0u) << "not repeated at the same count";
		// The message is tied to the highest count reported so far, and 64 more files make the
		// fast read rise above it.
		open_more(64);
		EXPECT_EQ(count_of(refused(), "file-max limit"), 1u) << "repeated once the count rose";
		// Uncounted files ignore the limit.
		struct file *raw = file_alloc_uncounted(O_RDONLY, current_cred());
		EXPECT_FALSE(IS_ERR(raw));
		held.push_back(raw);
		files_stat.max_files = saved;
		for (struct file *f : held)
			fput(f);
		flush_delayed_fput();
		rcu_barrier();
	});
}

TEST(FileTable, RawFilesLeaveTheCountAlone)
{
	run_in_task([&] {
		auto fast_count = [] {
			char buf[64];
			size_t len = sizeof(buf);
			loff_t pos = 0;
			EXPECT_EQ(proc_nr_files(&files_sysctl_table[0], 0, buf, &len, &pos), 0);
			return strtoul(buf, nullptr, 10);
		};
		std::vector<struct file *> held;
		for (int i = 0; i < 200; i++)
			held.push_back(file_alloc_counted(O_RDONLY, current_cred()));
		unsigned long before = fast_count();
		// The fast read may lag behind by what a CPU has not yet folded in. A slack of 64 is
		// granted, so at least 136 must show.
		EXPECT_GE(before, 200ul - 64);
		// Neither counted at allocation nor subtracted at release.
		for (int i = 0; i < 1000; i++) {
			// If these releases were subtracted without having been counted, 1000 rounds of two
			// files would lose 2000, far more than the slack.
			fput(file_alloc_init(O_RDONLY, current_cred()));
			fput(file_alloc_uncounted(O_RDONLY, current_cred()));
			flush_delayed_fput();
		}
		// The slack is added on the left, because subtracting it from an unsigned count could
		// wrap.
		EXPECT_GE(fast_count() + 64, before);
		for (struct file *f : held)
			fput(f);
		flush_delayed_fput();
		rcu_barrier();
	});
}

} // namespace
