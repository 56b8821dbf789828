// epoll on the host: what epoll_create1, epoll_ctl and epoll_wait refuse, loops and the
// limits on wake-up paths through nested instances, exclusive items, level-, edge-triggered
// and one-shot delivery over pipes, a fault in the events buffer, the final close of a
// watched file, nested readiness, and four writers against four waiters losing no wake-up.
#include "event_files_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"

#include <atomic>
#include <vector>

#include <ombri/eventfd.h>
#include <ombri/eventpoll.h>
#include <ombri/fdtable.h>
#include <ombri/poll.h>
#include <ombri/seq_file.h>

using namespace pipe_test;
using cred_test::user_memory;
using event_files_test::run_with_event_files;

extern "C" {
long sys_epoll_create1(int);
long sys_epoll_create(int);
long sys_epoll_ctl(int, int, int, struct epoll_event *);
long sys_epoll_wait(int, struct epoll_event *, int, int);
long sys_eventfd2(unsigned int, int);
}

namespace {

struct epoll_calls {
	user_memory &um;
	cred_test::uptr<struct epoll_event> ev;
	cred_test::uptr<struct epoll_event> out;
	explicit epoll_calls(user_memory &m) : um(m), ev(m.alloc<struct epoll_event>()), out(m.alloc<struct epoll_event>(64)) {}
	long ctl(int ep, int op, int fd, __poll_t events = EPOLLIN, __u64 data = 0)
	{
		ev->events = events;
		ev->data = data;
		return sys_epoll_ctl(ep, op, fd, ev);
	}
	long wait(int ep, int max = 64, int timeout = 0) { return sys_epoll_wait(ep, out, max, timeout); }
};

int new_epoll()
{
	int fd = (int)sys_epoll_create1(0);
	EXPECT_GE(fd, 0);
	return fd;
}

TEST(Epoll, CreateTakesOnlyCloexec)
{
	run_with_event_files([](user_memory &) {
		EXPECT_EQ(sys_epoll_create1(1), -EINVAL);
		EXPECT_EQ(sys_epoll_create1(O_NONBLOCK), -EINVAL);
		EXPECT_EQ(sys_epoll_create(0), -EINVAL);
		EXPECT_EQ(sys_epoll_create(-1), -EINVAL);
		// Nothing was made: the first descriptor is still free.
		int fd = (int)sys_epoll_create(1);
		EXPECT_EQ(fd, 0);
		struct file *f = fget(0);
		ASSERT_NE(f, nullptr);
		EXPECT_TRUE(is_file_epoll(f));
		EXPECT_STREQ((const char *)f->f_path.dentry->d_name.name, "[eventpoll]");
		fput(f);
		int fd2 = (int)sys_epoll_create1(EPOLL_CLOEXEC);
		EXPECT_EQ(fd2, 1);
		EXPECT_TRUE(test_bit(1, files_fdtable(current->files)->close_on_exec));
		EXPECT_FALSE(test_bit(0, files_fdtable(current->files)->close_on_exec));
	});
}

TEST(Epoll, WaitChecksMaxeventsAndDescriptors)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		int ep = new_epoll();
		pipe_pair p(um);
		EXPECT_EQ(c.wait(ep, 0), -EINVAL);
		EXPECT_EQ(c.wait(ep, 134217728), -EINVAL);
		EXPECT_EQ(c.wait(ep, -1), -EINVAL);
		// The largest count is taken; nothing is ready and timeout 0 returns at once.
		EXPECT_EQ(c.wait(ep, 134217727), 0);
		EXPECT_EQ(c.wait(ep, 1), 0);
		EXPECT_EQ(c.wait(77), -EBADF);
		EXPECT_EQ(c.wait(p.fd[0]), -EINVAL);
	});
}

TEST(Epoll, CtlRefusals)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		int ep = new_epoll();
		int other = new_epoll();
		pipe_pair p(um);
		int rd = p.fd[0];
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, ep), -EINVAL);
		EXPECT_EQ(c.ctl(rd, EPOLL_CTL_ADD, p.fd[1]), -EINVAL);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, 99), -EBADF);
		EXPECT_EQ(c.ctl(99, EPOLL_CTL_ADD, rd), -EBADF);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_DEL, rd), -ENOENT);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_MOD, rd), -ENOENT);
		EXPECT_EQ(c.ctl(ep, 4, rd), -EINVAL);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, rd), 0);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, rd), -EEXIST);
		// Exclusive items: not with MOD, not on an epoll target, not with EPOLLPRI.
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_MOD, rd, EPOLLIN | EPOLLEXCLUSIVE), -EINVAL);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, other, EPOLLIN | EPOLLEXCLUSIVE), -EINVAL);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, p.fd[1], EPOLLPRI | EPOLLEXCLUSIVE), -EINVAL);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_ADD, p.fd[1], EPOLLOUT | EPOLLET | EPOLLEXCLUSIVE), 0);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_MOD, p.fd[1], EPOLLOUT), -EINVAL);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_DEL, p.fd[1]), 0);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_DEL, rd), 0);
		EXPECT_EQ(c.ctl(ep, EPOLL_CTL_DEL, rd), -ENOENT);
	});
}

TEST(Epoll, LoopsAndDeepNestingAreRefused)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		int a = new_epoll(), b = new_epoll();
		EXPECT_EQ(c.ctl(b, EPOLL_CTL_ADD, a), 0);
		EXPECT_EQ(c.ctl(a, EPOLL_CTL_ADD, b), -ELOOP);
		// A chain: e[0] watches e[1] watches ... The add that puts five instances below
		// the top fails, four are fine.
		int e[7];
		for (int &x : e)
			x = new_epoll();
		for (int i = 5; i >= 1; i--)
			EXPECT_EQ(c.ctl(e[i], EPOLL_CTL_ADD, e[i + 1]), 0) << i;
		// e[1] has four below it (e[2..5] watching down to e[6]): e[0] over it makes five.
		EXPECT_EQ(c.ctl(e[0], EPOLL_CTL_ADD, e[2]), 0);
		EXPECT_EQ(c.ctl(e[0], EPOLL_CTL_ADD, e[1]), -ELOOP);
	});
}

// tops[i] each watch one intermediate chain of `depth` instances that ends in the pipe.
void paths_through(user_memory &um, int depth, int allowed)
{
	file_test::own_files t(4096);
	epoll_calls c(um);
	pipe_pair p(um);
	std::vector<int> chain;
	int below = p.fd[0];
	for (int i = 0; i < depth; i++) {
		int e = new_epoll();
		ASSERT_EQ(c.ctl(e, EPOLL_CTL_ADD, below), 0);
		chain.push_back(e);
		below = e;
	}
	for (int i = 0; i < allowed; i++) {
		int top = new_epoll();
		ASSERT_EQ(c.ctl(top, EPOLL_CTL_ADD, below), 0) << "path " << i + 1;
	}
	int top = new_epoll();
	EXPECT_EQ(c.ctl(top, EPOLL_CTL_ADD, below), -EINVAL) << "path " << allowed + 1;
	// Nothing was left of the refused item.
	EXPECT_EQ(c.ctl(top, EPOLL_CTL_DEL, below), -ENOENT);
}

TEST(Epoll, WakeUpPathsThroughIntermediatesAreBounded)
{
	run_with_event_files([](user_memory &um) {
		paths_through(um, 1, 500);
		paths_through(um, 2, 100);
		paths_through(um, 3, 50);
		paths_through(um, 4, 10);
	});
}

TEST(Epoll, DirectWatchersAreNotCounted)
{
	run_with_event_files([](user_memory &um) {
		file_test::own_files t(4096);
		epoll_calls c(um);
		pipe_pair p(um);
		for (int i = 0; i < 1200; i++) {
			int e = new_epoll();
			ASSERT_EQ(c.ctl(e, EPOLL_CTL_ADD, p.fd[0]), 0) << i;
		}
	});
}

TEST(Epoll, LevelEdgeAndOneShotOverAPipe)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		pipe_pair lt(um), et(um), os(um);
		int ep = new_epoll();
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, lt.fd[0], EPOLLIN, 1), 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, et.fd[0], EPOLLIN | EPOLLET, 2), 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, os.fd[0], EPOLLIN | EPOLLONESHOT, 3), 0);
		EXPECT_EQ(c.wait(ep), 0);
		lt.write("a");
		et.write("b");
		os.write("c");
		auto seen = [&](long n) {
			std::vector<__u64> v;
			for (long i = 0; i < n; i++) {
				v.push_back(c.out[(size_t)i].data);
				EXPECT_EQ(c.out[(size_t)i].events, EPOLLIN);
			}
			return v;
		};
		ASSERT_EQ(c.wait(ep), 3);
		EXPECT_EQ(seen(3), (std::vector<__u64>{1, 2, 3}));
		// Nothing read: the level-triggered item again, the others not.
		for (int round = 0; round < 3; round++) {
			ASSERT_EQ(c.wait(ep), 1);
			EXPECT_EQ(c.out[0].data, 1u);
		}
		// A new write wakes the edge-triggered item once more; the one-shot stays off.
		et.write("d");
		os.write("e");
		ASSERT_EQ(c.wait(ep), 2);
		EXPECT_EQ(seen(2), (std::vector<__u64>{1, 2}));
		// MOD re-arms the one-shot item; it is ready at once.
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_MOD, os.fd[0], EPOLLIN | EPOLLONESHOT, 33), 0);
		ASSERT_EQ(c.wait(ep), 2);
		EXPECT_EQ(seen(2), (std::vector<__u64>{1, 33}));
		ASSERT_EQ(c.wait(ep), 1);
		// Drained, the level-triggered item goes quiet.
		lt.read(1);
		EXPECT_EQ(c.wait(ep), 0);
		// EPOLLHUP is reported though not asked for.
		et.put_writer();
		ASSERT_EQ(c.wait(ep), 1);
		EXPECT_EQ(c.out[0].data, 2u);
		EXPECT_EQ(c.out[0].events, EPOLLIN | EPOLLHUP);
	});
}

TEST(Epoll, FaultingBufferKeepsTheItemReady)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		pipe_pair a(um), b(um);
		int ep = new_epoll();
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, a.fd[0], EPOLLIN, 1), 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, b.fd[0], EPOLLIN | EPOLLET, 2), 0);
		a.write("x");
		b.write("y");
		// Room for one record before the window ends: the first is copied, the second
		// faults and stays ready.
		struct epoll_event *last = um.end<struct epoll_event>() - 1;
		EXPECT_EQ(sys_epoll_wait(ep, last, 2, 0), 1);
		// All of it outside: nothing copied, -EFAULT.
		EXPECT_EQ(sys_epoll_wait(ep, um.end<struct epoll_event>(), 2, 0), -EFAULT);
		ASSERT_EQ(c.wait(ep), 2);
		EXPECT_EQ(c.out[0].data + c.out[1].data, 3u);
		EXPECT_NE(c.out[0].data, c.out[1].data);
	});
}

TEST(Epoll, FinalCloseRemovesTheItemButADupKeepsIt)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		int ep = new_epoll();
		int efd = (int)sys_eventfd2(1, 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN, 9), 0);
		struct file *epf = fget((unsigned int)ep);
		struct file *f = fget((unsigned int)efd);
		EXPECT_FALSE(list_empty(&f->f_ep_links));
		sys_close((unsigned int)efd);
		// The file lives on through our reference: the item still reports.
		ASSERT_EQ(c.wait(ep), 1);
		EXPECT_EQ(c.out[0].data, 9u);
		fput(f);
		flush_delayed_fput();
		EXPECT_EQ(c.wait(ep), 0);
		fput(epf);
	});
}

TEST(Epoll, NestedInstancePollsReadable)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		int outer = new_epoll(), inner = new_epoll();
		pipe_pair p(um);
		ASSERT_EQ(c.ctl(inner, EPOLL_CTL_ADD, p.fd[0], EPOLLIN, 5), 0);
		ASSERT_EQ(c.ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN, 6), 0);
		struct file *inf = fget((unsigned int)inner);
		EXPECT_EQ(vfs_poll(inf, nullptr), 0u);
		EXPECT_EQ(c.wait(outer), 0);
		p.write("z");
		EXPECT_EQ(vfs_poll(inf, nullptr), EPOLLIN | EPOLLRDNORM);
		ASSERT_EQ(c.wait(outer), 1);
		EXPECT_EQ(c.out[0].data, 6u);
		EXPECT_EQ(c.out[0].events, EPOLLIN);
		fput(inf);
	});
}

TEST(Epoll, FdinfoListsItemsInOrder)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		int ep = new_epoll();
		pipe_pair p(um);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN, 0x1234), 0);
		struct file *f = fget((unsigned int)ep);
		struct seq_file m = {};
		char buf[512];
		m.buf = buf;
		m.size = sizeof(buf);
		f->f_op->show_fdinfo(&m, f);
		std::string s(buf, m.count);
		char want[200];
		struct inode *inode = file_inode(p.rd);
		snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx  pos:0 ino:%lx sdev:%x\n", p.fd[0], 0x19,
			 0x1234ULL, inode->i_ino, (unsigned)inode->i_sb->s_dev);
		EXPECT_EQ(s, want);
		fput(f);
	});
}

// A file that is always readable and, the first time a scan polls it (without a table),
// writes into a pipe: that pipe's wake-up arrives while the scan has the ready list out.
struct file *scan_waker_pipe;
bool scan_waker_fired;

__poll_t scan_waker_poll(struct file *, poll_table *pt)
{
	if (!pt && !scan_waker_fired && scan_waker_pipe) {
		scan_waker_fired = true;
		pipe_pair::write_to(scan_waker_pipe, "w");
	}
	return EPOLLIN;
}

const struct file_operations scan_waker_fops = {.poll = scan_waker_poll};

TEST(Epoll, WakeUpDuringACopyIsReportedByTheNextWait)
{
	run_with_event_files([](user_memory &um) {
		epoll_calls c(um);
		file_test::pseudo_files pf;
		int ep = new_epoll();
		pipe_pair p(um);
		int waker = pf.install(&scan_waker_fops);
		ASSERT_GE(waker, 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN | EPOLLET, 2), 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, waker, EPOLLIN, 1), 0);
		scan_waker_fired = false;
		scan_waker_pipe = p.wr;
		// The copy polls the waker, which makes the pipe ready mid-scan.
		ASSERT_EQ(c.wait(ep), 1);
		EXPECT_EQ(c.out[0].data, 1u);
		EXPECT_TRUE(scan_waker_fired);
		// The pipe's wake-up was chained meanwhile and is not lost.
		ASSERT_EQ(c.wait(ep), 2);
		EXPECT_EQ(c.out[0].data + c.out[1].data, 3u);
		scan_waker_pipe = nullptr;
	});
}

// Four writers signal one counter 2000 times each; four waiters share one instance and take
// what they find. A lost wake-up leaves a count behind with every waiter asleep.
TEST(Epoll, FourWritersFourWaitersLoseNoWakeUp)
{
	run_with_event_files([](user_memory &um) {
		constexpr int kEach = 2000;
		epoll_calls c(um);
		int ep = new_epoll();
		int efd = (int)sys_eventfd2(0, EFD_NONBLOCK);
		int stop = (int)sys_eventfd2(0, 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLET, 1), 0);
		ASSERT_EQ(c.ctl(ep, EPOLL_CTL_ADD, stop, EPOLLIN, 2), 0);
		struct file *ef = fget((unsigned int)efd);
		struct file *sf = fget((unsigned int)stop);
		struct files_struct *files = current->files;
		std::atomic<long> total{0};
		sim_task writers[4], waiters[4];
		for (int w = 0; w < 4; w++) {
			auto slots = um.alloc<struct epoll_event>(4);
			waiters[w].start(2 + w % 2, [&, slots] {
				event_files_test::with_files(files, [&] {
					for (;;) {
						long n = sys_epoll_wait(ep, slots, 4, -1);
						bool done = false;
						for (long i = 0; i < n; i++) {
							if (slots[(size_t)i].data == 2) {
								done = true;
								continue;
							}
							__u64 v;
							loff_t pos = 0;
							if (kernel_read(ef, &v, 8, &pos) == 8)
								total += (long)v;
						}
						if (done)
							return;
					}
				});
			});
		}
		for (int w = 0; w < 4; w++)
			writers[w].start(2 + w % 2, [&] {
				for (int i = 0; i < kEach; i++) {
					__u64 one = 1;
					loff_t pos = 0;
					kernel_write(ef, &one, 8, &pos);
				}
			});
		for (auto &w : writers)
			ASSERT_TRUE(w.finish());
		EXPECT_TRUE(wait_until([&] { return total.load() == 4 * kEach; }));
		__u64 one = 1;
		loff_t pos = 0;
		kernel_write(sf, &one, 8, &pos);
		for (auto &w : waiters)
			ASSERT_TRUE(w.finish());
		EXPECT_EQ(total.load(), 4 * kEach);
		fput(ef);
		fput(sf);
	});
}

} // namespace
