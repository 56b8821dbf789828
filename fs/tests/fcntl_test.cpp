// fcntl on the host: the descriptor and flag commands with their refusals, O_PATH
// descriptors, owners by thread, process and group, SIGIO's details for each reason and
// signal, subscriptions, write hints, the lock and lease commands' routing, and the
// 32-bit entries.
#include "ready_file.h"
#include "../../kernel/tests/cred_fixture.h"

#include <climits>

#include <ombri/capability.h>
#include <ombri/fcntl.h>
#include <ombri/pid.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/siginfo.h>

using namespace vfs_test;
using namespace file_test;
using namespace ready_test;

extern "C" {
// The entries are called as plain functions, so a test passes the raw argument word and reads back
// the value or negative errno. The 32-bit entries take a u32 argument, so pointers given to them
// must fit in 32 bits.
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long compat_sys_fcntl(unsigned int fd, unsigned int cmd, u32 arg);
long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, u32 arg);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_close(unsigned int fd);
}

namespace {

// The file behind a descriptor of the task's private table.
struct file *file_at(unsigned int fd) { return __fcheck_files(current->files, fd); }

// The four bits F_SETFL may replace, in arm64's numbering: 0x400 | 0x800 | 0x10000 | 0x40000 =
// 0x50c00.
constexpr unsigned int kSetflBits = 0x50c00; // O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME

// Works on one table in order: descriptor 0 is the pseudo file, 5 and 6 become its duplicates, and
// the later expectations depend on those numbers. A descriptor that is not open gives -EBADF, an
// unknown command on an open one -EINVAL.
TEST(Fcntl, DescriptorCommands)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		EXPECT_EQ(sys_fcntl(0, F_DUPFD, 5), 5);
		EXPECT_EQ(sys_fcntl(5, F_GETFD, 0), 0);
		EXPECT_EQ(sys_fcntl(0, F_DUPFD_CLOEXEC, 5), 6) << "the lowest free number from arg";
		EXPECT_EQ(sys_fcntl(6, F_GETFD, 0), FD_CLOEXEC);
		// Only bit 0 of F_SETFD's argument means anything.
		EXPECT_EQ(sys_fcntl(5, F_SETFD, 3), 0);
		EXPECT_EQ(sys_fcntl(5, F_GETFD, 0), FD_CLOEXEC);
		EXPECT_EQ(sys_fcntl(5, F_SETFD, 2), 0);
		// Argument 2 has bit 0 clear, so it counts as 0 and removes the close-on-exec mark set
		// just before.
		EXPECT_EQ(sys_fcntl(5, F_GETFD, 0), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETFL, 0), O_RDWR);
		EXPECT_EQ(sys_fcntl(7, F_GETFL, 0), -EBADF);
		// Commands this build leaves out, and numbers that are none.
		for (unsigned int cmd : {12u, 13u, 14u, 17u, 1026u, 39u, 1039u, 0xffffffffu})
			EXPECT_EQ(sys_fcntl(0, cmd, 0), -EINVAL) << cmd;
	});
}

TEST(Fcntl, SetflChangesOnlyAppendNonblockDirectAndNoatime)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		// The flags are read from the file itself, so a stray bit shows whatever F_GETFL would
		// report.
		struct file *f = file_at(0);
		// Access mode, creation and sync bits stay as opened; FASYNC is the fasync
		// operation's to set, and this file has none.
		EXPECT_EQ(sys_fcntl(0, F_SETFL, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | FASYNC | O_APPEND | O_NONBLOCK), 0);
		// Of the seven flags passed two get through, and O_WRONLY has not replaced the O_RDWR of
		// the open.
		EXPECT_EQ(f->f_flags, (unsigned int)(O_RDWR | O_APPEND | O_NONBLOCK));
		EXPECT_EQ(sys_fcntl(0, F_SETFL, O_NOATIME), 0);
		// The settable bits are replaced as a set: O_APPEND and O_NONBLOCK go away because this
		// argument does not name them.
		EXPECT_EQ(f->f_flags, (unsigned int)(O_RDWR | O_NOATIME));
		EXPECT_EQ(sys_fcntl(0, F_SETFL, 0), 0);
		EXPECT_EQ(f->f_flags & kSetflBits, 0u);
	});
}

// Refuses O_NONBLOCK with -EAGAIN, an error that no other F_SETFL refusal in these tests gives, so
// the result shows who refused.
int refuse_flags(int flags) { return (flags & O_NONBLOCK) ? -EAGAIN : 0; }
// Fails whichever way the subscription is changed, so an F_SETFL that flips FASYNC alone reports
// -ENOMEM.
int failing_fasync(int, struct file *, int) { return -ENOMEM; }
const struct file_operations checked_fops = {.fasync = failing_fasync, .check_flags = refuse_flags};

// The append and O_NOATIME refusals are paired with accepted calls that differ in one condition,
// which ties the error to that condition. Inode flags, owner and f_flags are edited directly and
// put back, since later steps use the same objects.
TEST(Fcntl, SetflRefusals)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		ASSERT_EQ(pf.install(&checked_fops), 1);
		struct file *f = file_at(0);

		// An append-only inode keeps O_APPEND on: it may not be dropped, nor added where
		// the open lacked it.
		pf.inode->i_flags |= S_APPEND;
		EXPECT_EQ(sys_fcntl(0, F_SETFL, O_APPEND), -EPERM);
		// Set by hand, because F_SETFL refuses to add it while the inode is append-only.
		f->f_flags |= O_APPEND;
		// O_APPEND is the same before and after, so the rule is not triggered and O_NONBLOCK can
		// change beside it.
		EXPECT_EQ(sys_fcntl(0, F_SETFL, O_APPEND | O_NONBLOCK), 0);
		EXPECT_EQ(sys_fcntl(0, F_SETFL, 0), -EPERM);
		pf.inode->i_flags &= ~S_APPEND;
		// With S_APPEND gone the argument refused above succeeds, and it leaves the file with no
		// settable bits for the steps below.
		EXPECT_EQ(sys_fcntl(0, F_SETFL, 0), 0);

		// O_NOATIME needs the inode's owner or CAP_FOWNER, once it is set it stays.
		pf.inode->i_uid = KUIDT_INIT(1234);
		{
			// The capability is missing until the end of this block, and uid 1234 is not the
			// task's, so neither condition for O_NOATIME holds.
			cred_test::without_capability no_fowner(CAP_FOWNER);
			EXPECT_EQ(sys_fcntl(0, F_SETFL, O_NOATIME), -EPERM);
			f->f_flags |= O_NOATIME;
			// The check is on turning the bit on. It is already set here, so keeping it needs no
			// right.
			EXPECT_EQ(sys_fcntl(0, F_SETFL, O_NOATIME | O_NONBLOCK), 0);
			f->f_flags &= ~O_NOATIME;
		}
		// Same argument and same foreign inode as in the refused call, but CAP_FOWNER is back, so
		// it passes.
		EXPECT_EQ(sys_fcntl(0, F_SETFL, O_NOATIME), 0);
		pf.inode->i_uid = KUIDT_INIT(0);

		// Direct I/O needs the mapping's direct_IO.
		EXPECT_EQ(sys_fcntl(0, F_SETFL, O_DIRECT), -EINVAL);
		// A refused F_SETFL must leave the flags as they were, not half applied.
		EXPECT_EQ(f->f_flags & O_DIRECT, 0u);

		// The file's own checks, then its fasync operation, may refuse.
		EXPECT_EQ(sys_fcntl(1, F_SETFL, O_NONBLOCK), -EAGAIN);
		// FASYNC is off in f_flags and on in the argument, and this difference is what calls
		// failing_fasync. O_NONBLOCK is left out so that refuse_flags lets the call get that far.
		EXPECT_EQ(sys_fcntl(1, F_SETFL, FASYNC), -ENOMEM);
		EXPECT_EQ(file_at(1)->f_flags, (unsigned int)O_RDWR);
	});
}

TEST(Fcntl, OPathDescriptorsTakeOnlyTheDescriptorCommands)
{
	run_in_task([] {
		tfs fs;
		own_files t;
		struct path p = {fs.mnt, fs.fs.root};
		struct file *f = dentry_open(&p, O_PATH, current_cred());
		ASSERT_FALSE(IS_ERR(f));
		// Reserve, then install: in the empty table the lowest free number is 0, and fd_install
		// hands the reference from dentry_open over to the table.
		ASSERT_EQ(get_unused_fd_flags(0), 0);
		fd_install(0, f);
		EXPECT_EQ(sys_fcntl(0, F_GETFL, 0), O_PATH);
		EXPECT_EQ(sys_fcntl(0, F_SETFD, 1), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETFD, 0), FD_CLOEXEC);
		EXPECT_EQ(sys_fcntl(0, F_DUPFD, 0), 1);
		EXPECT_EQ(sys_fcntl(0, F_DUPFD_CLOEXEC, 0), 2);
		// On an ordinary file the argument 0 gives mixed results, such as 0 for F_GETOWN and
		// -EINVAL for F_GET_SEALS. The uniform -EBADF shows that these are turned away before
		// their own code runs.
		for (unsigned int cmd : {F_SETFL, F_GETOWN, F_SETOWN, F_SETSIG, F_GETLK, F_GETLEASE, F_GET_SEALS})
			EXPECT_EQ(sys_fcntl(0, cmd, 0), -EBADF) << cmd;
	});
}

TEST(Fcntl, OwnerIsAProcessOrAGroup)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		// Makes the task the leader of its own group, so its tgid and its group number are equal.
		// The same number then names the process when positive and the group when negative.
		ASSERT_EQ(sys_setpgid(0, 0), 0);
		pid_t me = current->tgid;
		ASSERT_EQ(task_pgrp_vnr(current), me);
		struct file *f = file_at(0);

		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), 0);
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)me), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), me);
		EXPECT_EQ(f->f_owner.pid_type, PIDTYPE_TGID);
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)-me), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), -me) << "a group reads negative";
		EXPECT_EQ(f->f_owner.pid_type, PIDTYPE_PGID);
		// -INT_MIN is no group; a number nobody has is no owner. Both leave the owner.
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)(unsigned int)INT_MIN), -EINVAL);
		// Negated, INT_MIN + 1 is 2147483647, which fits an int, so it passes the range check and
		// fails in the look-up instead.
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)(INT_MIN + 1)), -ESRCH);
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, 4000000), -ESRCH);
		// Still the group set earlier: the three failures have neither cleared nor replaced it.
		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), -me);
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, 0), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), 0);
		EXPECT_EQ(f->f_owner.pid, nullptr);

		// A driver's owner does not replace one already set unless forced.
		EXPECT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)me), 0);
		// The last argument, 0, means not forced. Had the group replaced the process, the next
		// read would give -me instead of me.
		__f_setown(f, find_vpid(me), PIDTYPE_PGID, 0);
		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), me);
		f_delown(f);
		EXPECT_EQ(sys_fcntl(0, F_GETOWN, 0), 0);
	});
}

TEST(Fcntl, OwnerExTakesOnlyTheThreeTypes)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		ASSERT_EQ(sys_setpgid(0, 0), 0);
		pid_t me = current->tgid;
		// owner.k is the test's own view of the record and owner.u the address passed as the user
		// pointer, so the test can fill and inspect what the call copies.
		auto owner = um.alloc<struct f_owner_ex>();
		struct {
			int type, pid;
			long want;
			enum pid_type stored;
		} cases[] = {
			{F_OWNER_TID, me, 0, PIDTYPE_PID},
			{F_OWNER_PID, me, 0, PIDTYPE_TGID},
			{F_OWNER_PGRP, me, 0, PIDTYPE_PGID},
			{F_OWNER_PID, 0, 0, PIDTYPE_TGID},
			{F_OWNER_PID, 4000000, -ESRCH, PIDTYPE_TGID},
			// Past the last type, and below the first: a signed type is no index.
			{3, me, -EINVAL, PIDTYPE_TGID},
			{-1, me, -EINVAL, PIDTYPE_TGID},
			{INT_MIN, me, -EINVAL, PIDTYPE_TGID},
		};
		struct file *f = file_at(0);
		for (auto c : cases) {
			// Dropping the owner resets the type to PIDTYPE_TGID, which is why the failing cases
			// list that as their stored type and read back as F_OWNER_PID with pid 0.
			f_delown(f);
			*owner.k = {c.type, c.pid};
			EXPECT_EQ(sys_fcntl(0, F_SETOWN_EX, (unsigned long)owner.u), c.want) << c.type << " " << c.pid;
			EXPECT_EQ(f->f_owner.pid_type, c.stored) << c.type;
			*owner.k = {-7, -7};
			// The record holds -7 in both fields before this call, so a field left unwritten
			// cannot pass as a leftover of the set call.
			EXPECT_EQ(sys_fcntl(0, F_GETOWN_EX, (unsigned long)owner.u), 0);
			// Pid 0 is an accepted way to have no owner, so that case reads 0 as its own value,
			// while the failing cases read 0 because nothing was set.
			EXPECT_EQ(owner.k->pid, c.want ? 0 : c.pid) << c.type;
			EXPECT_EQ(owner.k->type, c.want ? F_OWNER_PID : c.type) << c.type;
		}
		EXPECT_EQ(sys_fcntl(0, F_SETOWN_EX, (unsigned long)um.end<char>()), -EFAULT);
		EXPECT_EQ(sys_fcntl(0, F_GETOWN_EX, (unsigned long)um.end<char>()), -EFAULT);
		// A stored type no command can make is reported, not translated.
		f->f_owner.pid_type = PIDTYPE_SID;
		std::string log = captured([&] { EXPECT_EQ(sys_fcntl(0, F_GETOWN_EX, (unsigned long)owner.u), -EINVAL); });
		EXPECT_NE(log.find("WARNING"), std::string::npos);
		f_delown(f);
	});
}

TEST(Fcntl, SetsigTakesSignalsUpTo64)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETSIG, 0), 0);
		EXPECT_EQ(sys_fcntl(0, F_SETSIG, 64), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETSIG, 0), 64);
		EXPECT_EQ(sys_fcntl(0, F_SETSIG, 65), -EINVAL);
		// The low 32 bits of 1UL << 32 are 0, a legal value, so a check made after cutting the
		// argument to an int would accept it. The whole word has to be tested.
		EXPECT_EQ(sys_fcntl(0, F_SETSIG, 1UL << 32), -EINVAL);
		EXPECT_EQ(sys_fcntl(0, F_GETSIG, 0), 64);
		EXPECT_EQ(sys_fcntl(0, F_SETSIG, 0), 0);
	});
}

// A file made ready raises its subscriptions; each owner gets the signal it asked for.
TEST(Fcntl, SigioCarriesTheReasonItsBandAndTheDescriptor)
{
	// The band is the poll event mask for the reason: POLL_IN gives POLLIN | POLLRDNORM, 0x1 |
	// 0x40 = 0x41, and POLL_HUP gives POLLHUP | POLLERR, 0x10 | 0x8 = 0x18. In the two rows with
	// SI_SIGIO the code no longer tells the reason, so the band has to.
	struct {
		int signum, reason;
		int want_sig, want_code;
		long want_band;
	} cases[] = {
		{SIGRTMIN, POLL_IN, SIGRTMIN, POLL_IN, 0x41},
		{SIGRTMIN, POLL_OUT, SIGRTMIN, POLL_OUT, 0x304},
		{SIGRTMIN, POLL_MSG, SIGRTMIN, POLL_MSG, 0x441},
		{SIGRTMIN, POLL_ERR, SIGRTMIN, POLL_ERR, 0x8},
		{SIGRTMIN, POLL_PRI, SIGRTMIN, POLL_PRI, 0x82},
		{SIGRTMIN, POLL_HUP, SIGRTMIN, POLL_HUP, 0x18},
		{64, POLL_IN, 64, POLL_IN, 0x41},
		// SIGPOLL takes the reasons as its codes; signals with codes of their own do not.
		{SIGIO, POLL_IN, SIGIO, POLL_IN, 0x41},
		{SIGSEGV, POLL_IN, SIGSEGV, SI_SIGIO, 0x41},
		{SIGCHLD, POLL_OUT, SIGCHLD, SI_SIGIO, 0x304},
		{SIGUSR1, POLL_IN, SIGUSR1, POLL_IN, 0x41},
	};
	run_in_task([&] {
		ready_files rf;
		ready_state s;
		own_files t;
		signal_process proc;
		ASSERT_EQ(rf.install(s), 0);
		// Both numbers share one open file, so the owner, the signal and FASYNC set through either
		// are seen through the other. What tells them apart is the number recorded at
		// subscription.
		ASSERT_EQ(sys_fcntl(0, F_DUPFD, 9), 9);
		ASSERT_EQ(sys_fcntl(9, F_SETOWN, (unsigned long)current->tgid), 0);
		// Subscribing through descriptor 9 makes 9 the one reported.
		ASSERT_EQ(sys_fcntl(9, F_SETFL, FASYNC), 0);
		EXPECT_NE(file_at(0)->f_flags & FASYNC, 0u);
		for (auto c : cases) {
			ASSERT_EQ(sys_fcntl(0, F_SETSIG, (unsigned long)c.signum), 0);
			// The signal passed here is the default; where F_SETSIG has chosen one, that is sent
			// in its place.
			kill_fasync(&s.fasync, SIGIO, c.reason);
			kernel_siginfo_t info = {};
			EXPECT_EQ(signal_process::take(&info), c.want_sig) << c.signum << " " << c.reason;
			EXPECT_EQ(info.si_code, c.want_code) << c.signum << " " << c.reason;
			EXPECT_EQ(info.si_band, c.want_band) << c.signum << " " << c.reason;
			EXPECT_EQ(info.si_fd, 9) << c.signum;
			// An empty second take also keeps one case's signal from being counted in the next.
			EXPECT_EQ(signal_process::take(&info), 0) << "one signal per event";
		}
		// Without a signal of its own the owner gets a plain SIGIO.
		ASSERT_EQ(sys_fcntl(0, F_SETSIG, 0), 0);
		kill_fasync(&s.fasync, SIGIO, POLL_IN);
		kernel_siginfo_t info = {};
		EXPECT_EQ(signal_process::take(&info), SIGIO);
		// The code is SI_KERNEL in place of the reason, so a plain SIGIO does not say what became
		// ready.
		EXPECT_EQ(info.si_code, SI_KERNEL);
		// Unsubscribed, nothing comes.
		ASSERT_EQ(sys_fcntl(0, F_SETFL, 0), 0);
		// Clearing FASYNC runs the file's fasync operation, which unlinks the one entry and leaves
		// the list head null. Raising the empty list is then a no-op.
		EXPECT_EQ(s.fasync, nullptr);
		kill_fasync(&s.fasync, SIGIO, POLL_IN);
		EXPECT_EQ(signal_process::take(&info), 0);
	});
}

TEST(Fcntl, SigioReachesOnlyOwnersTheSetterMaySignal)
{
	run_in_task([] {
		cred_test::boot_once();
		ready_files rf;
		ready_state s;
		own_files t;
		signal_process proc;
		ASSERT_EQ(rf.install(s), 0);
		ASSERT_EQ(sys_fcntl(0, F_SETFL, FASYNC), 0);
		struct file *f = file_at(0);
		ASSERT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)current->tgid), 0);
		kernel_siginfo_t info;
		struct {
			unsigned int uid, euid;
			bool delivered;
		} cases[] = {{0, 0, true}, {1000, 0, true}, {0, 1000, true}, {1000, 1000, false}};
		for (auto c : cases) {
			// F_SETOWN recorded the setter's ids; they are overwritten here to play other setters
			// without changing the task's own credentials.
			f->f_owner.uid = KUIDT_INIT(c.uid);
			f->f_owner.euid = KUIDT_INIT(c.euid);
			// The target runs as 0: a setter with a uid or an euid of 0 may signal it.
			kill_fasync(&s.fasync, SIGIO, POLL_IN);
			// For {1000, 0} the euid matches and the signal arrives; for {1000, 1000} neither id
			// does, and the take must come back empty.
			EXPECT_EQ(signal_process::take(&info), c.delivered ? SIGIO : 0) << c.uid << " " << c.euid;
		}
		ASSERT_EQ(sys_fcntl(0, F_SETFL, 0), 0);
	});
}

TEST(Fcntl, SubscriptionsAreOnePerFileAndList)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		own_files t;
		ASSERT_EQ(rf.install(s), 0);
		struct file *f = file_at(0);
		// Called directly to see the return value: 1 when an entry is added or removed, 0 when the
		// list keeps its shape.
		EXPECT_EQ(fasync_helper(3, f, 1, &s.fasync), 1);
		EXPECT_EQ(fasync_helper(4, f, 1, &s.fasync), 0) << "already subscribed: only the descriptor changes";
		ASSERT_NE(s.fasync, nullptr);
		// The entry is keyed by file, not by descriptor, so the second call rewrote 3 to 4 in
		// place and added no entry.
		EXPECT_EQ(s.fasync->fa_fd, 4);
		EXPECT_EQ(s.fasync->fa_next, nullptr);
		EXPECT_NE(f->f_flags & FASYNC, 0u);
		// A second file joins at the head.
		ASSERT_EQ(rf.install(s), 1);
		struct file *g = file_at(1);
		EXPECT_EQ(fasync_helper(1, g, 1, &s.fasync), 1);
		EXPECT_EQ(s.fasync->fa_file, g);
		// f now sits behind g, so this unlinks an entry the head does not point at. It was last
		// recorded under descriptor 4, and the 0 passed here does not matter for finding it.
		EXPECT_EQ(fasync_helper(0, f, 0, &s.fasync), 1);
		EXPECT_EQ(fasync_helper(0, f, 0, &s.fasync), 0);
		EXPECT_EQ(f->f_flags & FASYNC, 0u);
		EXPECT_EQ(s.fasync->fa_file, g);
		EXPECT_EQ(s.fasync->fa_next, nullptr);
		// The final release unsubscribes what is left.
		EXPECT_EQ(sys_close(1), 0);
		// The final put is deferred in this task, so the release, and with it the unsubscribing,
		// happens in this flush.
		flush_delayed_fput();
		EXPECT_EQ(s.fasync, nullptr);
		// Waits for RCU callbacks still queued, so that none is left to run after the test's
		// objects are gone.
		rcu_barrier();
	});
}

TEST(Fcntl, KillFasyncStopsAtACorruptSubscription)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		own_files t;
		signal_process proc;
		ASSERT_EQ(rf.install(s), 0);
		ASSERT_EQ(rf.install(s), 1);
		ASSERT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)current->tgid), 0);
		ASSERT_EQ(sys_fcntl(1, F_SETOWN, (unsigned long)current->tgid), 0);
		// A different signal for each file tells whose entry the walk has reached.
		ASSERT_EQ(sys_fcntl(0, F_SETSIG, SIGUSR1), 0);
		ASSERT_EQ(sys_fcntl(1, F_SETSIG, SIGUSR2), 0);
		ASSERT_EQ(sys_fcntl(0, F_SETFL, FASYNC), 0);
		ASSERT_EQ(sys_fcntl(1, F_SETFL, FASYNC), 0);
		// The list is 1 then 0; a bad magic on 1 stops the walk before 0.
		ASSERT_EQ(s.fasync->fa_fd, 1);
		s.fasync->magic = 0x4602;
		std::string log = captured([&] { kill_fasync(&s.fasync, SIGIO, POLL_IN); });
		EXPECT_EQ(count_of(log, "kill_fasync: bad magic number in fasync_struct!\n"), 1u);
		kernel_siginfo_t info;
		EXPECT_EQ(signal_process::take(&info), 0);
		// With the magic back, the same list must deliver to both owners, which shows that the
		// aborted walk changed nothing in it.
		s.fasync->magic = FASYNC_MAGIC;
		kill_fasync(&s.fasync, SIGIO, POLL_IN);
		// Taken by number, not in sending order: entry 1 comes first in the list and sends
		// SIGUSR2, but of two pending standard signals the lower is delivered first, and SIGUSR1
		// is 10 against 12.
		EXPECT_EQ(signal_process::take(&info), SIGUSR1);
		EXPECT_EQ(signal_process::take(&info), SIGUSR2);
		ASSERT_EQ(sys_fcntl(0, F_SETFL, 0), 0);
		ASSERT_EQ(sys_fcntl(1, F_SETFL, 0), 0);
	});
}

TEST(Fcntl, UrgentDataSignalsOnlyOwnersThatAskedForASignal)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		own_files t;
		signal_process proc;
		ASSERT_EQ(rf.install(s), 0);
		struct file *f = file_at(0);
		ASSERT_EQ(sys_fcntl(0, F_SETFL, FASYNC), 0);
		kernel_siginfo_t info;
		EXPECT_EQ(send_sigurg(&f->f_owner), 0) << "no owner";
		ASSERT_EQ(sys_fcntl(0, F_SETOWN, (unsigned long)current->tgid), 0);
		// send_sigurg signals the owner without an F_SETSIG, and its result says whether there was
		// an owner to signal.
		EXPECT_EQ(send_sigurg(&f->f_owner), 1);
		EXPECT_EQ(signal_process::take(&info), SIGURG);
		// SIGURG differs from plain readiness, where an owner without a signal of its own still
		// gets SIGIO. It already has its default path in send_sigurg, so sending it from the list
		// as well would signal twice.
		kill_fasync(&s.fasync, SIGURG, POLL_PRI);
		EXPECT_EQ(signal_process::take(&info), 0) << "SIGURG through the list needs F_SETSIG";
		ASSERT_EQ(sys_fcntl(0, F_SETSIG, SIGURG), 0);
		kill_fasync(&s.fasync, SIGURG, POLL_PRI);
		EXPECT_EQ(signal_process::take(&info), SIGURG);
		EXPECT_EQ(info.si_band, 0x82);
		ASSERT_EQ(sys_fcntl(0, F_SETFL, 0), 0);
	});
}

TEST(Fcntl, WriteHints)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		auto h = um.alloc<u64>();
		// The cell is set to 99 before the call, so a command that returned 0 without writing
		// would be caught. Since this overwrites *h.k, a hint to be set must be stored after the
		// last get.
		auto get = [&](unsigned int cmd) {
			*h.k = 99;
			EXPECT_EQ(sys_fcntl(0, cmd, (unsigned long)h.u), 0);
			return *h.k;
		};
		EXPECT_EQ(get(F_GET_RW_HINT), 0u);
		*h.k = RWH_WRITE_LIFE_EXTREME;
		EXPECT_EQ(sys_fcntl(0, F_SET_RW_HINT, (unsigned long)h.u), 0);
		EXPECT_EQ(get(F_GET_RW_HINT), 5u);
		EXPECT_EQ(get(F_GET_FILE_RW_HINT), 5u) << "a file without a hint reads the inode's";
		*h.k = 6;
		// 6 is one past RWH_WRITE_LIFE_EXTREME, which is 5, the highest hint.
		EXPECT_EQ(sys_fcntl(0, F_SET_RW_HINT, (unsigned long)h.u), -EINVAL);
		EXPECT_EQ(sys_fcntl(0, F_SET_FILE_RW_HINT, (unsigned long)h.u), -EINVAL);
		*h.k = RWH_WRITE_LIFE_SHORT;
		EXPECT_EQ(sys_fcntl(0, F_SET_FILE_RW_HINT, (unsigned long)h.u), 0);
		// The file now has a hint of its own, 2, which hides the inode's 5 from this command and
		// leaves it unchanged.
		EXPECT_EQ(get(F_GET_FILE_RW_HINT), 2u);
		EXPECT_EQ(get(F_GET_RW_HINT), 5u);
		for (unsigned int cmd : {F_GET_RW_HINT, F_SET_RW_HINT, F_GET_FILE_RW_HINT, F_SET_FILE_RW_HINT})
			EXPECT_EQ(sys_fcntl(0, cmd, (unsigned long)um.end<u64>()), -EFAULT) << cmd;
		// The hint was stored in the inode, so it is put back to its starting value.
		pf.inode->i_write_hint = 0;
	});
}

// The lock and lease commands reach the lock core: a lock is taken and its owner's own
// probe finds nothing in its way; records that fault or name no type are refused.
TEST(Fcntl, LockAndLeaseCommandsReachTheLockCore)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		auto fl = um.alloc<struct flock>();
		*fl.k = {F_WRLCK, SEEK_SET, 0, 10, 0};
		EXPECT_EQ(sys_fcntl(0, F_GETLK, (unsigned long)fl.u), 0);
		// The probe answers by writing F_UNLCK into l_type, so the type must be set again before
		// the record can ask for a lock.
		EXPECT_EQ(fl.k->l_type, F_UNLCK);
		fl.k->l_type = 7;
		EXPECT_EQ(sys_fcntl(0, F_GETLK, (unsigned long)fl.u), -EINVAL);
		*fl.k = {F_WRLCK, SEEK_SET, 0, 10, 0};
		EXPECT_EQ(sys_fcntl(0, F_SETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(fl.k->l_type, F_UNLCK) << "the owner's own lock is in nobody's way";
		*fl.k = {F_WRLCK, SEEK_SET, 20, 10, 0};
		// Bytes 20 to 29 do not touch the process's lock on 0 to 9, so the waiting form returns at
		// once. The last field, l_pid, has to be 0 for the description lock commands.
		EXPECT_EQ(sys_fcntl(0, F_OFD_SETLKW, (unsigned long)fl.u), 0);
		fl.k->l_type = F_UNLCK;
		// The record still names bytes 20 to 29, where the process itself holds no lock. Unlocking
		// such a range is a success, not an error.
		EXPECT_EQ(sys_fcntl(0, F_SETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(sys_fcntl(0, F_GETLK, (unsigned long)um.end<char>()), -EFAULT);
		EXPECT_EQ(sys_fcntl(0, F_SETLKW, (unsigned long)um.end<char>()), -EFAULT);
		EXPECT_EQ(sys_fcntl(0, F_GETLEASE, 0), F_UNLCK);
		EXPECT_EQ(sys_fcntl(0, F_SETLEASE, 7), -EINVAL);
		EXPECT_EQ(sys_fcntl(0, F_SETLEASE, F_UNLCK), -EAGAIN) << "no lease to give up";
	});
}

TEST(Fcntl, PipeAndSealCommandsGoToTheirOwners)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		// -EBADF is the answer for a file that is no pipe; a command fcntl does not know would
		// give -EINVAL.
		EXPECT_EQ(sys_fcntl(0, F_GETPIPE_SZ, 0), -EBADF);
		EXPECT_EQ(sys_fcntl(0, F_SETPIPE_SZ, 4096), -EBADF);
		EXPECT_EQ(sys_fcntl(0, F_GET_SEALS, 0), -EINVAL);
		EXPECT_EQ(sys_fcntl(0, F_ADD_SEALS, F_SEAL_WRITE), -EINVAL);
	});
}

TEST(Fcntl, ThirtyTwoBitEntries)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		// The 32-bit "fcntl" has no 64-bit-offset or description lock commands.
		for (unsigned int cmd : {F_GETLK64, F_SETLK64, F_SETLKW64, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW})
			EXPECT_EQ(compat_sys_fcntl(0, cmd, 0), -EINVAL) << cmd;
		EXPECT_EQ(compat_sys_fcntl(0, F_GETFL, 0), O_RDWR);
		EXPECT_EQ(compat_sys_fcntl64(0, F_DUPFD, 3), 3);
		EXPECT_EQ(compat_sys_fcntl64(9, F_GETFL, 0), -EBADF);

		// F_GETLK takes the 16-byte record, F_GETLK64 the 32-byte one.
		struct compat_flock {
			// Two shorts and three 32-bit words make 2 + 2 + 12 = 16 bytes with no padding.
			short l_type, l_whence;
			s32 l_start, l_len, l_pid;
		};
		// Two records side by side: the first is the argument, the second a guard pattern that a
		// 32-byte copy-out would overwrite.
		auto small = um.alloc<compat_flock>(2);
		small.k[0] = {F_RDLCK, SEEK_SET, 100, 7, 0};
		small.k[1] = {0x5555, 0x5555, 0x55555555, 0x55555555, 0x55555555};
		EXPECT_EQ(compat_sys_fcntl(0, F_GETLK, (u32)(unsigned long)small.u), 0);
		EXPECT_EQ(small.k[0].l_type, F_UNLCK);
		EXPECT_EQ(small.k[0].l_start, 100);
		EXPECT_EQ(small.k[0].l_len, 7);
		EXPECT_EQ(small.k[1].l_type, 0x5555) << "nothing written past 16 bytes";
		auto big = um.alloc<struct flock>();
		*big.k = {F_WRLCK, SEEK_SET, 1LL << 40, 1LL << 41, 0};
		// Neither 2^40 nor 2^41 fits the s32 fields of compat_flock, so this range needs the
		// 32-byte record.
		EXPECT_EQ(compat_sys_fcntl64(0, F_GETLK64, (u32)(unsigned long)big.u), 0);
		EXPECT_EQ(big.k->l_type, F_UNLCK);
		EXPECT_EQ(big.k->l_start, 1LL << 40);
		big.k->l_type = F_WRLCK;
		EXPECT_EQ(compat_sys_fcntl64(0, F_SETLK64, (u32)(unsigned long)big.u), 0);
		small.k[0].l_type = F_UNLCK;
		// fcntl64 still reads the 16-byte record for the plain lock commands: the record's size
		// follows from the command, not from the entry.
		EXPECT_EQ(compat_sys_fcntl64(0, F_SETLKW, (u32)(unsigned long)small.u), 0);
	});
}

} // namespace
