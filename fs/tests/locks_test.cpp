// The lock core on the host: POSIX and OFD record locks through fcntl, each outcome read
// back with F_GETLK probes from another owner; waiting and deadlock detection over hand-made
// owners; the clean-up at close and at final release; flock; the /proc/locks lines.
#include "file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"
#include "../locks_internal.h"
#include "../../kernel/trace/tests/trace_ring_lines.h"

#include <string>
#include <vector>

#include <ombri/fcntl.h>
#include <ombri/filelock.h>
#include <ombri/kdev_t.h>
#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/uaccess.h>

using namespace vfs_test;
using namespace file_test;

extern "C" {
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_flock(unsigned int fd, unsigned int cmd);
long sys_close(unsigned int fd);
long sys_dup(unsigned int fd);
extern struct trace_event_call event_posix_lock_inode, event_locks_get_lock_context, event_flock_lock_inode;
}

namespace {

constexpr long long kEof = -1; // a range to end of file, in the tables below

struct held {
	short type;
	long long start, end; // inclusive; kEof: to end of file
};

// The locks a probe from another open file finds, walking from byte 0: each lock it meets
// is recorded and the walk goes on past its end. A gap reads as no lock.
std::vector<held> probe_all(unsigned int probe_fd, cred_test::user_memory &um)
{
	std::vector<held> found;
	auto fl = um.alloc<struct flock>();
	long long at = 0;
	for (int guard = 0; guard < 16; guard++) {
		*fl.k = {F_WRLCK, SEEK_SET, at, 0, 0};
		EXPECT_EQ(sys_fcntl(probe_fd, F_OFD_GETLK, (unsigned long)fl.u), 0);
		if (fl.k->l_type == F_UNLCK)
			break;
		long long end = fl.k->l_len == 0 ? kEof : fl.k->l_start + fl.k->l_len - 1;
		found.push_back({fl.k->l_type, fl.k->l_start, end});
		if (end == kEof)
			break;
		at = end + 1;
	}
	return found;
}

std::string text(const std::vector<held> &v)
{
	std::string s;
	for (const held &h : v)
		s += std::string(h.type == F_WRLCK ? "W" : "R") + std::to_string(h.start) + "-" +
		     (h.end == kEof ? std::string("EOF") : std::to_string(h.end)) + " ";
	return s;
}

struct lock_step {
	unsigned int cmd;
	short type, whence;
	long long start, len;
	int pid;
	long want;
};

struct lock_case {
	const char *what;
	std::vector<lock_step> steps;
	std::vector<held> after;
	int fail_after = -1; // the record allocations of the last step that succeed
};

const std::vector<lock_case> &posix_cases()
{
	static const std::vector<lock_case> cases = {
		{"a read lock inside a write lock splits it in three",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 100, 0, 0}, {F_SETLK, F_RDLCK, SEEK_SET, 50, 10, 0, 0}},
		 {{F_WRLCK, 0, 49}, {F_RDLCK, 50, 59}, {F_WRLCK, 60, 99}}},
		{"an unlock inside a lock leaves both ends",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 100, 0, 0}, {F_SETLK, F_UNLCK, SEEK_SET, 40, 20, 0, 0}},
		 {{F_WRLCK, 0, 39}, {F_WRLCK, 60, 99}}},
		// The request's record, the first spare: the second is missing and the split
		// needs it.
		{"a split without its second spare changes nothing",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 100, 0, 0}, {F_SETLK, F_UNLCK, SEEK_SET, 40, 20, 0, -ENOLCK}},
		 {{F_WRLCK, 0, 99}},
		 2},
		{"an unlock of one end needs no second spare",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 100, 0, 0}, {F_SETLK, F_UNLCK, SEEK_SET, 50, 50, 0, 0}},
		 {{F_WRLCK, 0, 49}},
		 2},
		{"locks of one type that touch merge",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 10, 0, 0}, {F_SETLK, F_WRLCK, SEEK_SET, 10, 10, 0, 0}},
		 {{F_WRLCK, 0, 19}}},
		{"locks of one type with a byte between stay apart",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 10, 0, 0}, {F_SETLK, F_WRLCK, SEEK_SET, 11, 9, 0, 0}},
		 {{F_WRLCK, 0, 9}, {F_WRLCK, 11, 19}}},
		{"touching locks of two types stay apart",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 10, 0, 0}, {F_SETLK, F_RDLCK, SEEK_SET, 10, 10, 0, 0}},
		 {{F_WRLCK, 0, 9}, {F_RDLCK, 10, 19}}},
		{"a lock to end of file merges with the range before it",
		 {{F_SETLK, F_RDLCK, SEEK_SET, 10, 0, 0, 0}, {F_SETLK, F_RDLCK, SEEK_SET, 0, 10, 0, 0}},
		 {{F_RDLCK, 0, kEof}}},
		{"a write lock over two read locks replaces both",
		 {{F_SETLK, F_RDLCK, SEEK_SET, 10, 5, 0, 0},
		  {F_SETLK, F_RDLCK, SEEK_SET, 20, 5, 0, 0},
		  {F_SETLK, F_WRLCK, SEEK_SET, 0, 100, 0, 0}},
		 {{F_WRLCK, 0, 99}}},
		{"a negative length counts back from the start",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 100, -10, 0, 0}},
		 {{F_WRLCK, 90, 99}}},
		{"a negative length past byte 0",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 5, -10, 0, -EINVAL}},
		 {}},
		{"a negative length to byte 0 exactly",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 10, -10, 0, 0}},
		 {{F_WRLCK, 0, 9}}},
		{"from the end of the file",
		 {{F_SETLK, F_WRLCK, SEEK_END, -10, 5, 0, 0}},
		 {{F_WRLCK, 990, 994}}},
		{"a start past the largest offset",
		 {{F_SETLK, F_WRLCK, SEEK_END, 0x7fffffffffffffffLL, 1, 0, -EOVERFLOW}},
		 {}},
		{"a length past the largest offset",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0x7ffffffffffffff0LL, 0x11, 0, -EOVERFLOW}},
		 {}},
		{"a length to the largest offset",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0x7ffffffffffffff0LL, 0x10, 0, 0}},
		 {{F_WRLCK, 0x7ffffffffffffff0LL, kEof}}},
		{"whence 3 changes nothing",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 10, 0, 0}, {F_SETLK, F_UNLCK, 3, 0, 10, 0, -EINVAL}},
		 {{F_WRLCK, 0, 9}}},
		{"type 7 changes nothing",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 10, 0, 0}, {F_SETLK, 7, SEEK_SET, 0, 10, 0, -EINVAL}},
		 {{F_WRLCK, 0, 9}}},
		{"an unlock with nothing held",
		 {{F_SETLK, F_UNLCK, SEEK_SET, 0, 10, 0, 0}},
		 {}},
		{"an OFD lock splits as a POSIX one does",
		 {{F_OFD_SETLK, F_WRLCK, SEEK_SET, 0, 100, 0, 0}, {F_OFD_SETLK, F_RDLCK, SEEK_SET, 50, 10, 0, 0}},
		 {{F_WRLCK, 0, 49}, {F_RDLCK, 50, 59}, {F_WRLCK, 60, 99}}},
		{"an OFD lock with a pid",
		 {{F_OFD_SETLK, F_WRLCK, SEEK_SET, 0, 10, 5, -EINVAL}},
		 {}},
		{"an OFD unlock leaves the process's POSIX lock",
		 {{F_SETLK, F_WRLCK, SEEK_SET, 0, 10, 0, 0},
		  {F_OFD_SETLK, F_WRLCK, SEEK_SET, 20, 10, 0, 0},
		  {F_OFD_SETLK, F_UNLCK, SEEK_SET, 0, 0, 0, 0}},
		 {{F_WRLCK, 0, 9}}},
	};
	return cases;
}

// Each row on a fresh file of 1000 bytes: fd 0 takes the locks, fd 1 (another open file)
// probes.
TEST(Locks, PosixAndOfdTable)
{
	run_in_task([] {
		for (const lock_case &c : posix_cases()) {
			tfs fs;
			own_files t;
			cred_test::user_memory um;
			fs.file("f", S_IFREG | 0644, std::string(1000, 'x'));
			int root = fs.root_fd();
			struct path p = {fs.mnt, fs.fs.lookup(fs.fs.root, "f")};
			for (int i = 0; i < 2; i++) {
				struct file *f = dentry_open(&p, O_RDWR, current_cred());
				ASSERT_FALSE(IS_ERR(f));
				int fd = get_unused_fd_flags(0);
				fd_install((unsigned int)fd, f);
			}
			dput(p.dentry);
			unsigned int locker = (unsigned int)root + 1, prober = (unsigned int)root + 2;
			auto fl = um.alloc<struct flock>();
			for (size_t i = 0; i < c.steps.size(); i++) {
				const lock_step &s = c.steps[i];
				*fl.k = {s.type, s.whence, s.start, s.len, s.pid};
				if (i + 1 == c.steps.size())
					locks_alloc_fail_after = c.fail_after;
				EXPECT_EQ(sys_fcntl(locker, s.cmd, (unsigned long)fl.u), s.want) << c.what << " step " << i;
				locks_alloc_fail_after = -1;
			}
			std::vector<held> got = probe_all(prober, um);
			std::vector<held> want = c.after;
			EXPECT_EQ(text(got), text(want)) << c.what;
		}
	});
}

// Faulting records are refused before anything happens.
TEST(Locks, FaultingRecords)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		auto fl = um.alloc<struct flock>();
		for (unsigned int cmd : {F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW})
			EXPECT_EQ(sys_fcntl(0, cmd, (unsigned long)um.end<char>()), -EFAULT) << cmd;
		EXPECT_EQ(locks_inode_context(pf.inode), nullptr) << "no context made for a faulting record";
		*fl.k = {F_WRLCK, SEEK_SET, 0, 0, 0};
		EXPECT_EQ(sys_fcntl(0, F_SETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(sys_fcntl(0, F_SETLK, (unsigned long)(um.end<char>() - 8)), -EFAULT) << "a record cut by the end";
		*fl.k = {F_UNLCK, SEEK_SET, 0, 0, 0};
		EXPECT_EQ(sys_fcntl(0, F_SETLK, (unsigned long)fl.u), 0);
	});
}

// The answers of F_GETLK: the holder's pid, or -1 for an OFD lock, and the range.
TEST(Locks, GetlkReportsTheHolder)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(pf.install(&plain_fops), i);
		auto fl = um.alloc<struct flock>();
		*fl.k = {F_WRLCK, SEEK_SET, 0, 10, 0};
		ASSERT_EQ(sys_fcntl(0, F_OFD_SETLK, (unsigned long)fl.u), 0);
		*fl.k = {F_RDLCK, SEEK_SET, 5, 1, 0};
		EXPECT_EQ(sys_fcntl(1, F_GETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(fl.k->l_type, F_WRLCK);
		EXPECT_EQ(fl.k->l_pid, -1);
		EXPECT_EQ(fl.k->l_start, 0);
		EXPECT_EQ(fl.k->l_len, 10);
		// A POSIX lock of this process, seen from an open file's own owner.
		*fl.k = {F_RDLCK, SEEK_SET, 20, 0, 0};
		ASSERT_EQ(sys_fcntl(1, F_SETLK, (unsigned long)fl.u), 0);
		*fl.k = {F_WRLCK, SEEK_SET, 30, 1, 0};
		EXPECT_EQ(sys_fcntl(2, F_OFD_GETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(fl.k->l_type, F_RDLCK);
		EXPECT_EQ(fl.k->l_pid, current->tgid);
		EXPECT_EQ(fl.k->l_start, 20);
		EXPECT_EQ(fl.k->l_len, 0) << "to end of file";
		*fl.k = {F_RDLCK, SEEK_SET, 30, 1, 0};
		EXPECT_EQ(sys_fcntl(2, F_OFD_GETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(fl.k->l_type, F_UNLCK) << "readers do not conflict";
		*fl.k = {F_RDLCK, SEEK_SET, 0, 0, 3};
		EXPECT_EQ(sys_fcntl(2, F_OFD_GETLK, (unsigned long)fl.u), -EINVAL) << "OFD probe with a pid";
		*fl.k = {F_UNLCK, SEEK_SET, 0, 0, 0};
		EXPECT_EQ(sys_fcntl(2, F_GETLK, (unsigned long)fl.u), -EINVAL) << "probing with an unlock";
		// Write locks need the file open for writing, read locks for reading.
		struct file *ro = pf.open(&plain_fops, O_RDONLY);
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, ro);
		*fl.k = {F_WRLCK, SEEK_SET, 100, 1, 0};
		EXPECT_EQ(sys_fcntl((unsigned int)fd, F_SETLK, (unsigned long)fl.u), -EBADF);
		*fl.k = {F_RDLCK, SEEK_SET, 100, 1, 0};
		EXPECT_EQ(sys_fcntl((unsigned int)fd, F_SETLK, (unsigned long)fl.u), 0);
	});
}

// Hand-made requests of made-up owners on one file, for the waiting machinery.
struct owner_locks {
	pseudo_files pf;
	struct file *file = nullptr;
	std::vector<struct file_lock *> queued;

	owner_locks() { file = pf.open(&plain_fops); }
	~owner_locks()
	{
		for (struct file_lock *w : queued) {
			locks_delete_block(w);
			delete w;
		}
		// Every owner's locks go with one whole-range unlock each.
		for (uintptr_t o = 1; o <= 64; o++)
			unlock_all((void *)(o << 4));
		fput(file);
	}
	struct file_lock make(void *owner, unsigned char type, loff_t start, loff_t end, unsigned int flags)
	{
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.fl_owner = owner;
		fl.fl_pid = 1;
		fl.fl_file = file;
		fl.fl_flags = FL_POSIX | flags;
		fl.fl_type = type;
		fl.fl_start = start;
		fl.fl_end = end;
		return fl;
	}
	int lock(void *owner, unsigned char type, loff_t start, loff_t end, unsigned int flags = 0)
	{
		struct file_lock fl = make(owner, type, start, end, flags);
		return posix_lock_file(file, &fl, nullptr);
	}
	// A waiting request stays queued until the end of the test.
	int wait_for(void *owner, loff_t byte, unsigned int flags = 0)
	{
		auto *fl = new struct file_lock;
		*fl = make(owner, F_WRLCK, byte, byte, FL_SLEEP | flags);
		INIT_LIST_HEAD(&fl->fl_list);
		INIT_LIST_HEAD(&fl->fl_blocked_requests);
		INIT_LIST_HEAD(&fl->fl_blocked_member);
		init_waitqueue_head(&fl->fl_wait);
		int ret = posix_lock_file(file, fl, nullptr);
		if (ret == FILE_LOCK_DEFERRED)
			queued.push_back(fl);
		else
			delete fl;
		return ret;
	}
	void unlock_all(void *owner) { lock(owner, F_UNLCK, 0, OFFSET_MAX); }
};

void *owner(int i) { return (void *)((uintptr_t)(i + 1) << 4); }

TEST(Locks, TwoOwnersWaitingForEachOtherDeadlock)
{
	run_in_task([] {
		owner_locks ol;
		ASSERT_EQ(ol.lock(owner(0), F_WRLCK, 0, 0), 0);
		ASSERT_EQ(ol.lock(owner(1), F_WRLCK, 1, 1), 0);
		EXPECT_EQ(ol.wait_for(owner(0), 1), FILE_LOCK_DEFERRED);
		EXPECT_EQ(ol.wait_for(owner(1), 0), -EDEADLK);
		// The same pattern of OFD locks only waits: an open file's owner can be shared
		// by many tasks, so no chain is followed.
		ASSERT_EQ(ol.lock(owner(2), F_WRLCK, 10, 10, FL_OFDLCK), 0);
		ASSERT_EQ(ol.lock(owner(3), F_WRLCK, 11, 11, FL_OFDLCK), 0);
		EXPECT_EQ(ol.wait_for(owner(2), 11, FL_OFDLCK), FILE_LOCK_DEFERRED);
		EXPECT_EQ(ol.wait_for(owner(3), 10, FL_OFDLCK), FILE_LOCK_DEFERRED);
	});
}

// Owner i holds byte i and, for 1 <= i <= waiting, waits for byte i - 1; owner 0 then asks
// for byte `waiting`. The chain back to owner 0's own lock is `waiting` steps long.
int chain_request(int waiting)
{
	owner_locks ol;
	for (int i = 0; i <= waiting; i++)
		EXPECT_EQ(ol.lock(owner(i), F_WRLCK, i, i), 0);
	for (int i = 1; i <= waiting; i++)
		EXPECT_EQ(ol.wait_for(owner(i), i - 1), FILE_LOCK_DEFERRED);
	return ol.wait_for(owner(0), waiting);
}

TEST(Locks, DeadlockChainsOfElevenAreFoundTwelveAreNot)
{
	run_in_task([] {
		EXPECT_EQ(chain_request(2), -EDEADLK);
		EXPECT_EQ(chain_request(11), -EDEADLK);
		EXPECT_EQ(chain_request(12), FILE_LOCK_DEFERRED);
	});
}

// An unlock wakes the waiter, which then takes the lock on its retry; the waiter's own
// waiters move with it.
TEST(Locks, UnlockWakesTheWaiter)
{
	run_in_task([] {
		owner_locks ol;
		ASSERT_EQ(ol.lock(owner(0), F_WRLCK, 0, 99), 0);
		ASSERT_EQ(ol.wait_for(owner(1), 50), FILE_LOCK_DEFERRED);
		struct file_lock *w = ol.queued.back();
		EXPECT_NE(__atomic_load_n(&w->fl_blocker, __ATOMIC_ACQUIRE), nullptr);
		// Unlocking bytes the waiter does not want still wakes it: it retries and waits again.
		ASSERT_EQ(ol.lock(owner(0), F_UNLCK, 0, 9), 0);
		EXPECT_EQ(w->fl_blocker, nullptr);
		EXPECT_TRUE(list_empty(&w->fl_blocked_member));
		EXPECT_EQ(posix_lock_file(ol.file, w, nullptr), FILE_LOCK_DEFERRED);
		ASSERT_EQ(ol.lock(owner(0), F_UNLCK, 0, OFFSET_MAX), 0);
		EXPECT_EQ(w->fl_blocker, nullptr);
		EXPECT_EQ(posix_lock_file(ol.file, w, nullptr), 0);
		EXPECT_EQ(ol.lock(owner(0), F_WRLCK, 50, 50), -EAGAIN);
	});
}

// A close of any descriptor drops the process's POSIX locks on the inode; OFD locks stay
// until the open file's final release.
TEST(Locks, CloseDropsPosixLocksReleaseDropsOfdLocks)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		cred_test::user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0); // file A
		ASSERT_EQ(sys_dup(0), 1);               // file A again
		ASSERT_EQ(pf.install(&plain_fops), 2); // file B
		ASSERT_EQ(pf.install(&plain_fops), 3); // file C, the prober
		auto fl = um.alloc<struct flock>();
		*fl.k = {F_WRLCK, SEEK_SET, 0, 10, 0};
		ASSERT_EQ(sys_fcntl(0, F_SETLK, (unsigned long)fl.u), 0);
		*fl.k = {F_WRLCK, SEEK_SET, 20, 10, 0};
		ASSERT_EQ(sys_fcntl(2, F_OFD_SETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(text(probe_all(3, um)), "W0-9 W20-29 ");
		ASSERT_EQ(sys_close(1), 0);
		EXPECT_EQ(text(probe_all(3, um)), "W20-29 ") << "any descriptor's close";
		ASSERT_EQ(sys_dup(2), 1);
		ASSERT_EQ(sys_close(2), 0);
		EXPECT_EQ(text(probe_all(3, um)), "W20-29 ") << "the open file lives on";
		ASSERT_EQ(sys_close(1), 0);
		flush_delayed_fput();
		EXPECT_EQ(text(probe_all(3, um)), "") << "the final release";
	});
}

TEST(Locks, Flock)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		ASSERT_EQ(pf.install(&plain_fops), 1);
		EXPECT_EQ(sys_flock(0, LOCK_EX), 0);
		EXPECT_EQ(sys_flock(1, LOCK_SH | LOCK_NB), -EAGAIN);
		EXPECT_EQ(sys_flock(1, LOCK_EX | LOCK_NB), -EAGAIN);
		EXPECT_EQ(sys_flock(0, LOCK_SH), 0) << "a conversion through the same file";
		EXPECT_EQ(sys_flock(1, LOCK_SH | LOCK_NB), 0);
		EXPECT_EQ(sys_flock(0, LOCK_EX | LOCK_NB), -EAGAIN) << "the other file's shared lock";
		EXPECT_EQ(sys_flock(1, LOCK_UN), 0);
		EXPECT_EQ(sys_flock(0, LOCK_EX | LOCK_NB), 0);
		EXPECT_EQ(sys_flock(1, LOCK_UN), 0) << "unlock with nothing held";
		for (unsigned int bad : {0u, 3u, 16u, 9u})
			EXPECT_EQ(sys_flock(0, bad), -EINVAL) << bad;
		EXPECT_EQ(sys_flock(7, LOCK_EX), -EBADF);
		// flock and POSIX locks do not see each other.
		cred_test::user_memory um;
		auto fl = um.alloc<struct flock>();
		*fl.k = {F_WRLCK, SEEK_SET, 0, 0, 0};
		EXPECT_EQ(sys_fcntl(1, F_SETLK, (unsigned long)fl.u), 0);
		EXPECT_EQ(sys_close(0), 0);
		flush_delayed_fput();
		EXPECT_EQ(sys_flock(1, LOCK_EX | LOCK_NB), 0) << "the final release dropped file 0's lock";
	});
}

// Reads /proc/locks through its iterator as the proc file does.
std::string proc_locks_text()
{
	char buf[4096] = {};
	struct locks_iterator iter = {};
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	m.private_ = &iter;
	loff_t pos = 0;
	void *v = locks_seq_operations.start(&m, &pos);
	while (v) {
		locks_seq_operations.show(&m, v);
		v = locks_seq_operations.next(&m, v, &pos);
	}
	locks_seq_operations.stop(&m, v);
	return std::string(buf, m.count);
}

TEST(Locks, ProcLocksShowsHolderAndWaiter)
{
	run_in_task([] {
		owner_locks ol;
		struct inode *inode = file_inode(ol.file);
		dev_t saved_dev = inode->i_sb->s_dev;
		unsigned long saved_ino = inode->i_ino;
		inode->i_sb->s_dev = MKDEV(8, 2);
		inode->i_ino = 131;
		struct file_lock holder = ol.make(owner(0), F_WRLCK, 0, OFFSET_MAX, 0);
		holder.fl_pid = 1234;
		ASSERT_EQ(posix_lock_file(ol.file, &holder, nullptr), 0);
		ASSERT_EQ(ol.wait_for(owner(1), 0), FILE_LOCK_DEFERRED);
		ol.queued.back()->fl_pid = 1300;
		ol.queued.back()->fl_end = OFFSET_MAX;
		EXPECT_EQ(proc_locks_text(), "1: POSIX  ADVISORY  WRITE 1234 08:02:131 0 EOF\n"
					     "1: -> POSIX  ADVISORY  WRITE 1300 08:02:131 0 EOF\n");
		// A second held lock, an OFD one of a range, is the second line; its owner is
		// the open file, shown as -1.
		ASSERT_EQ(ol.lock(owner(2), F_RDLCK, 5, 9, FL_OFDLCK), -EAGAIN);
		ol.unlock_all(owner(0));
		for (struct file_lock *w : ol.queued)
			locks_delete_block(w);
		ASSERT_EQ(ol.lock(owner(2), F_RDLCK, 5, 9, FL_OFDLCK), 0);
		EXPECT_EQ(proc_locks_text(), "1: OFDLCK ADVISORY  READ -1 08:02:131 5 9\n");
		ol.unlock_all(owner(2));
		EXPECT_EQ(proc_locks_text(), "");
		inode->i_sb->s_dev = saved_dev;
		inode->i_ino = saved_ino;
	});
}

TEST(Locks, MandatoryLockingBlocksOtherOwnersAccess)
{
	run_in_task([] {
		owner_locks ol;
		struct inode *inode = file_inode(ol.file);
		unsigned long saved_flags = inode->i_sb->s_flags;
		// Set-group-ID without group execute, on a mount that allows it.
		inode->i_mode = S_IFREG | S_ISGID | 0644;
		inode->i_sb->s_flags |= SB_MANDLOCK;
		ASSERT_EQ(ol.lock(owner(0), F_WRLCK, 10, 19), 0);
		ol.file->f_flags |= O_NONBLOCK;
		EXPECT_EQ(locks_mandatory_area(inode, ol.file, 0, 9, F_RDLCK), 0) << "outside the lock";
		EXPECT_EQ(locks_mandatory_area(inode, ol.file, 15, 30, F_RDLCK), -EAGAIN);
		EXPECT_EQ(locks_mandatory_locked(ol.file), -EAGAIN);
		inode->i_mode = S_IFREG | S_ISGID | 0654;
		EXPECT_FALSE(mandatory_lock(inode)) << "group execute makes it a plain set-group-ID file";
		inode->i_mode = S_IFREG | 0644;
		inode->i_sb->s_flags = saved_flags;
	});
}

// The "filelock" events as the trace file shows them: the context made for the first lock,
// then each lock operation with its record and result.
TEST(Locks, TraceEvents)
{
	run_in_task([] {
		std::vector<struct trace_event_call *> calls = {&event_locks_get_lock_context, &event_posix_lock_inode,
								 &event_flock_lock_inode};
		struct trace_array tr = {};
		std::vector<struct trace_event_file> files(calls.size());
		tr.trace_buf.ring = ring_buffer_alloc(64 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		ASSERT_NE(tr.trace_buf.ring, nullptr);
		for (size_t i = 0; i < calls.size(); i++) {
			if (!calls[i]->event.type)
				ASSERT_EQ(trace_event_raw_init(calls[i]), 0);
			files[i].tr = &tr;
			files[i].event_call = calls[i];
			ASSERT_EQ(calls[i]->class_->reg(calls[i], TRACE_REG_REGISTER, &files[i]), 0);
		}
		{
			owner_locks ol;
			struct inode *inode = file_inode(ol.file);
			inode->i_ino = 0x83;
			ASSERT_EQ(ol.lock(owner(0), F_WRLCK, 0, 9), 0);
			ASSERT_EQ(ol.lock(owner(1), F_RDLCK, 5, 5), -EAGAIN);
		}
		for (size_t i = 0; i < calls.size(); i++)
			calls[i]->class_->reg(calls[i], TRACE_REG_UNREGISTER, &files[i]);
		std::vector<std::string> lines = trace_test::ring_lines(tr.trace_buf.ring, calls);
		ring_buffer_free(tr.trace_buf.ring);
		auto has = [&](const std::string &a, const std::string &b) {
			for (const std::string &l : lines)
				if (l.find(a) != std::string::npos && l.find(b) != std::string::npos)
					return true;
			return false;
		};
		std::string all;
		for (const std::string &l : lines)
			all += l;
		EXPECT_TRUE(has("locks_get_lock_context: ", "ino=0x83 type=F_WRLCK ctx=")) << all;
		// Pointers print hashed, but none prints as zeros.
		EXPECT_TRUE(has("posix_lock_inode: ", "ino=0x83 fl_blocker=0x0000000000000000 fl_owner=0x"));
		EXPECT_TRUE(has("posix_lock_inode: ", "fl_pid=1 fl_flags=FL_POSIX fl_type=F_WRLCK fl_start=0 fl_end=9 ret=0"))
			<< all;
		EXPECT_TRUE(has("posix_lock_inode: ", "fl_flags=FL_POSIX fl_type=F_RDLCK fl_start=5 fl_end=5 ret=-11")) << all;
	});
}

} // namespace
