// Leases on the host, on virtual time: who may take one, the break of a read lease by an
// opener for writing (the holder's signal, the 45 seconds of 250 ticks, the open that
// proceeds), the downgrade of a write lease by a reader, non-blocking openers, and the
// leases-enable setting.
#include "file_fixture.h"
#include "ready_file.h"
#include "../../kernel/tests/cred_fixture.h"

#include <atomic>

#include <ombri/capability.h>
#include <ombri/completion.h>
#include <ombri/fcntl.h>
#include <ombri/filelock.h>
#include <ombri/jiffies.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/signal.h>

using namespace vfs_test;
using namespace file_test;
using ready_test::signal_process;

namespace {

// One file "f" of the test file system, opened as a caller would open it.
struct leased_file {
	tfs fs;
	struct path path = {};
	leased_file()
	{
		fcntl_init(); // the notification entries' cache
		fs.file("f");
		path = {fs.mnt, fs.fs.lookup(fs.fs.root, "f")};
	}
	~leased_file() { dput(path.dentry); }
	struct file *open(int flags) { return dentry_open(&path, flags, current_cred()); }
	struct inode *inode() { return path.dentry->d_inode; }
	// The inode's first lease, for the main thread to watch (it only reads flags).
	struct file_lock *first_lease()
	{
		struct file_lock_context *ctx = locks_inode_context(inode());
		if (!ctx || list_empty_careful(&ctx->flc_lease))
			return nullptr;
		return list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
	}
};

void close_file(struct file *f)
{
	fput(f);
	flush_delayed_fput();
}

TEST(Leases, WhoMayTakeOne)
{
	run_in_task([] {
		leased_file lf;
		struct file *a = lf.open(O_RDONLY), *b = lf.open(O_RDONLY);
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_EQ(fcntl_setlease(3, a, F_WRLCK), -EAGAIN) << "another descriptor is open, if only for reading";
		EXPECT_EQ(fcntl_setlease(3, a, F_RDLCK), 0);
		EXPECT_EQ(fcntl_setlease(4, b, F_RDLCK), 0) << "readers share";
		EXPECT_EQ(fcntl_setlease(4, b, F_WRLCK), -EAGAIN) << "another holder";
		EXPECT_EQ(fcntl_setlease(4, b, F_UNLCK), 0);
		EXPECT_EQ(fcntl_setlease(4, b, F_UNLCK), -EAGAIN) << "nothing left to give up";
		close_file(b);
		EXPECT_EQ(fcntl_setlease(3, a, F_WRLCK), 0) << "an upgrade once alone";
		EXPECT_EQ(fcntl_getlease(a), F_WRLCK);
		EXPECT_EQ(fcntl_setlease(3, a, F_UNLCK), 0);
		EXPECT_EQ(fcntl_getlease(a), F_UNLCK);

		// Open for writing: no read lease, even for the writer itself; a write lease
		// when it is the only opener.
		struct file *w = lf.open(O_RDWR);
		ASSERT_FALSE(IS_ERR(w));
		EXPECT_EQ(fcntl_setlease(5, a, F_RDLCK), -EAGAIN);
		EXPECT_EQ(fcntl_setlease(5, w, F_RDLCK), -EAGAIN) << "the caller's own writer counts";
		close_file(a);
		EXPECT_EQ(fcntl_setlease(5, w, F_WRLCK), 0);
		EXPECT_EQ(fcntl_setlease(5, w, F_UNLCK), 0);
		EXPECT_EQ(fcntl_setlease(5, w, 7), -EINVAL);

		// Owner or CAP_LEASE; regular files only.
		lf.inode()->i_uid = KUIDT_INIT(1234);
		{
			cred_test::without_capability no_lease(CAP_LEASE);
			EXPECT_EQ(fcntl_setlease(5, w, F_WRLCK), -EACCES);
		}
		EXPECT_EQ(fcntl_setlease(5, w, F_WRLCK), 0) << "CAP_LEASE";
		EXPECT_EQ(fcntl_setlease(5, w, F_UNLCK), 0);
		lf.inode()->i_uid = KUIDT_INIT(0);
		struct path root = {lf.fs.mnt, lf.fs.fs.root};
		struct file *dir = dentry_open(&root, O_RDONLY | O_DIRECTORY, current_cred());
		ASSERT_FALSE(IS_ERR(dir));
		EXPECT_EQ(fcntl_setlease(6, dir, F_RDLCK), -EINVAL);
		close_file(dir);

		// leases-enable 0: no new lease; a held one still changes.
		leases_enable = 0;
		EXPECT_EQ(fcntl_setlease(5, w, F_WRLCK), -EINVAL);
		leases_enable = 1;
		EXPECT_EQ(fcntl_setlease(5, w, F_WRLCK), 0);
		leases_enable = 0;
		EXPECT_EQ(fcntl_setlease(5, w, F_UNLCK), 0);
		leases_enable = 1;
		close_file(w);
	});
}

TEST(Leases, NonBlockingOpenerIsRefusedAndMarksTheBreak)
{
	run_in_task([] {
		leased_file lf;
		struct file *a = lf.open(O_RDONLY);
		ASSERT_EQ(fcntl_setlease(3, a, F_RDLCK), 0);
		struct file *r = lf.open(O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(r)) << "readers do not break a read lease";
		close_file(r);
		EXPECT_EQ(fcntl_getlease(a), F_RDLCK);
		struct file *w = lf.open(O_WRONLY | O_NONBLOCK);
		EXPECT_EQ(w, ERR_PTR(-EWOULDBLOCK));
		EXPECT_EQ(fcntl_getlease(a), F_UNLCK) << "breaking for a writer";
		struct file_lock *l = lf.first_lease();
		ASSERT_NE(l, nullptr);
		EXPECT_EQ(l->fl_break_time, jiffies + 45 * 250);
		// Nothing waits, so the deadline is applied when the lease is next looked at: at
		// the deadline it still stands, one tick past it is gone.
		jiffies_advance(45 * 250);
		EXPECT_EQ(fcntl_getlease(a), F_UNLCK);
		EXPECT_EQ(lf.first_lease(), l);
		jiffies_advance(1);
		EXPECT_EQ(fcntl_getlease(a), F_UNLCK);
		EXPECT_EQ(lf.first_lease(), nullptr);
		EXPECT_EQ(fcntl_setlease(3, a, F_UNLCK), -EAGAIN) << "the holder finds it gone";
		// A downgrade's deadline turns a write lease into a read lease.
		ASSERT_EQ(fcntl_setlease(3, a, F_WRLCK), 0);
		r = lf.open(O_RDONLY | O_NONBLOCK);
		EXPECT_EQ(r, ERR_PTR(-EWOULDBLOCK));
		EXPECT_EQ(fcntl_getlease(a), F_RDLCK);
		jiffies_advance(45 * 250 + 1);
		EXPECT_EQ(fcntl_getlease(a), F_RDLCK);
		ASSERT_NE(lf.first_lease(), nullptr);
		EXPECT_EQ(lf.first_lease()->fl_type, F_RDLCK);
		EXPECT_EQ(lf.first_lease()->fl_flags & FL_DOWNGRADE_PENDING, 0u);
		EXPECT_EQ(fcntl_setlease(3, a, F_UNLCK), 0);
		EXPECT_EQ(lf.first_lease(), nullptr);
		w = lf.open(O_WRONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(w));
		close_file(w);
		close_file(a);
	});
}

// The main thread plays the clock: the holder and the opener sleep on CPUs 1 and 2 while
// it posts the ticks.
TEST(Leases, AnOpenerForWritingWaitsOutTheBreakTime)
{
	machine_up();
	std::atomic<bool> ready{false};
	leased_file *lf = nullptr;
	struct completion go;
	init_completion(&go);
	sim_task holder;
	holder.start(1, [&] {
		signal_process proc;
		lf = new leased_file;
		struct file *a = lf->open(O_RDONLY);
		ASSERT_EQ(fcntl_setlease(3, a, F_RDLCK), 0);
		ready = true;
		wait_for_completion(&go);
		kernel_siginfo_t info;
		EXPECT_EQ(signal_process::take(&info), SIGIO) << "the holder is told";
		EXPECT_EQ(fcntl_getlease(a), F_UNLCK) << "the lease is gone";
		EXPECT_EQ(lf->first_lease(), nullptr);
		close_file(a);
		delete lf;
	});
	ASSERT_TRUE(wait_until([&] { return ready.load(); }));
	const unsigned long start = jiffies;
	std::atomic<unsigned long> opened_at{0};
	sim_task opener;
	opener.start(2, [&] {
		struct file *w = lf->open(O_WRONLY);
		opened_at = jiffies;
		ASSERT_FALSE(IS_ERR(w));
		close_file(w);
	});
	ASSERT_TRUE(wait_until([&] {
		struct file_lock *l = lf->first_lease();
		return l && (l->fl_flags & FL_UNLOCK_PENDING) && !list_empty_careful(&l->fl_blocked_requests);
	}));
	const unsigned long deadline = lf->first_lease()->fl_break_time;
	EXPECT_EQ(deadline - start, 45u * 250u);
	while (jiffies != deadline)
		jiffy_passes();
	settle();
	EXPECT_FALSE(opener.done()) << "still within the break time at tick " << jiffies - start;
	ASSERT_TRUE(opener.finish_ticking());
	// The opener's timer is a far one, which the timer wheel may fire up to its level's
	// granularity late (512 ticks at this distance); it proceeds then, never before.
	EXPECT_GT(opened_at.load(), deadline);
	EXPECT_LE(opened_at.load(), deadline + 512);
	complete(&go);
	ASSERT_TRUE(holder.finish());
}

// A reader breaking a write lease asks for a downgrade; once the holder sets F_RDLCK the
// reader proceeds and the lease stays a read lease. The holder's F_SETSIG signal carries
// the descriptor.
TEST(Leases, AReaderDowngradesAWriteLease)
{
	machine_up();
	std::atomic<int> phase{0};
	leased_file *lf = nullptr;
	struct completion go, go2;
	init_completion(&go);
	init_completion(&go2);
	sim_task holder;
	holder.start(1, [&] {
		signal_process proc;
		lf = new leased_file;
		struct file *a = lf->open(O_RDONLY);
		a->f_owner.signum = 40;
		ASSERT_EQ(fcntl_setlease(7, a, F_WRLCK), 0);
		phase = 1;
		wait_for_completion(&go);
		kernel_siginfo_t info;
		EXPECT_EQ(signal_process::take(&info), 40);
		EXPECT_EQ(info.si_fd, 7);
		EXPECT_EQ(info.si_code, POLL_MSG);
		EXPECT_EQ(fcntl_getlease(a), F_RDLCK) << "during the downgrade";
		EXPECT_EQ(fcntl_setlease(7, a, F_RDLCK), 0);
		phase = 2;
		wait_for_completion(&go2);
		EXPECT_EQ(fcntl_getlease(a), F_RDLCK) << "a read lease after the downgrade";
		EXPECT_EQ(fcntl_setlease(7, a, F_UNLCK), 0);
		close_file(a);
		delete lf;
	});
	ASSERT_TRUE(wait_until([&] { return phase.load() == 1; }));
	sim_task reader;
	reader.start(2, [&] {
		struct file *r = lf->open(O_RDONLY);
		ASSERT_FALSE(IS_ERR(r));
		close_file(r);
	});
	ASSERT_TRUE(wait_until([&] {
		struct file_lock *l = lf->first_lease();
		return l && (l->fl_flags & FL_DOWNGRADE_PENDING) && !list_empty_careful(&l->fl_blocked_requests);
	}));
	settle();
	EXPECT_FALSE(reader.done());
	complete(&go);
	ASSERT_TRUE(wait_until([&] { return phase.load() == 2; }));
	ASSERT_TRUE(reader.finish()) << "woken by the downgrade, no tick needed";
	complete(&go2);
	ASSERT_TRUE(holder.finish());
}

} // namespace
