// Event counters on the host: the flags eventfd2 takes, reads and writes at the edges of the
// counter (short buffers, semaphore mode, the top two values), the poll masks on each side of
// them, a kernel signal that saturates, a signal refused from inside a wake-up, and a reader
// asleep on a zero count woken by a writer.
#include "event_files_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"

#include <ombri/eventfd.h>
#include <ombri/poll.h>
#include <uapi/ombri/fcntl.h>

using namespace pipe_test;
using cred_test::user_memory;

extern "C" {
long sys_eventfd2(unsigned int, int);
long sys_eventfd(unsigned int);
}

namespace {

constexpr __u64 TOP = ~(__u64)0;

struct counter {
	int fd;
	struct file *file = nullptr;
	explicit counter(unsigned int initial, int flags = 0)
	{
		fd = (int)sys_eventfd2(initial, flags);
		if (fd >= 0)
			file = fget((unsigned int)fd);
	}
	~counter()
	{
		if (file)
			fput(file);
	}
	long read(size_t len = 8, __u64 *out = nullptr)
	{
		__u64 v = 0;
		char buf[16] = {};
		loff_t pos = 0;
		long n = kernel_read(file, buf, len, &pos);
		memcpy(&v, buf, 8);
		if (out)
			*out = v;
		return n;
	}
	__u64 value()
	{
		__u64 v = 0;
		EXPECT_EQ(read(8, &v), 8);
		return v;
	}
	long write(__u64 v, size_t len = 8)
	{
		loff_t pos = 0;
		return kernel_write(file, &v, len, &pos);
	}
	__poll_t poll() { return vfs_poll(file, nullptr); }
	struct eventfd_ctx *ctx() { return eventfd_ctx_fileget(file); }
};

TEST(Eventfd, FlagsOutsideTheThreeAreRefused)
{
	event_files_test::run_with_event_files([](user_memory &) {
		struct {
			int flags;
			bool ok;
		} cases[] = {
			{0, true},
			{EFD_SEMAPHORE, true},
			{EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE, true},
			{2, false},
			{O_APPEND, false},
			{EFD_NONBLOCK | O_DIRECT, false},
		};
		for (auto &c : cases) {
			counter e(0, c.flags);
			if (!c.ok) {
				EXPECT_EQ(e.fd, -EINVAL) << std::hex << c.flags;
				continue;
			}
			ASSERT_GE(e.fd, 0) << std::hex << c.flags;
			EXPECT_EQ(e.file->f_flags & O_NONBLOCK, (unsigned)(c.flags & O_NONBLOCK));
			EXPECT_EQ(e.file->f_mode & (FMODE_READ | FMODE_WRITE), (fmode_t)(FMODE_READ | FMODE_WRITE));
			EXPECT_EQ(test_bit(e.fd, files_fdtable(current->files)->close_on_exec), !!(c.flags & O_CLOEXEC));
			EXPECT_STREQ((const char *)e.file->f_path.dentry->d_name.name, "[eventfd]");
			sys_close((unsigned int)e.fd);
		}
	});
}

TEST(Eventfd, ReadsAndWritesTakeEightBytes)
{
	event_files_test::run_with_event_files([](user_memory &) {
		counter e(5, EFD_NONBLOCK);
		ASSERT_GE(e.fd, 0);
		EXPECT_EQ(e.read(7), -EINVAL);
		EXPECT_EQ(e.write(1, 7), -EINVAL);
		// A longer buffer is fine: eight bytes are used.
		__u64 v = 0;
		EXPECT_EQ(e.read(9, &v), 8);
		EXPECT_EQ(v, 5u);
		EXPECT_EQ(e.read(8), -EAGAIN);
		EXPECT_EQ(e.write(4, 12), 8);
		EXPECT_EQ(e.value(), 4u);
	});
}

TEST(Eventfd, SemaphoreModeHandsOutOneAtATime)
{
	event_files_test::run_with_event_files([](user_memory &) {
		counter e(3, EFD_SEMAPHORE | EFD_NONBLOCK);
		ASSERT_GE(e.fd, 0);
		EXPECT_EQ(e.value(), 1u);
		EXPECT_EQ(e.value(), 1u);
		EXPECT_EQ(e.value(), 1u);
		EXPECT_EQ(e.read(), -EAGAIN);
		counter plain(3, EFD_NONBLOCK);
		EXPECT_EQ(plain.value(), 3u);
	});
}

TEST(Eventfd, WritesStopOneBelowTheTop)
{
	event_files_test::run_with_event_files([](user_memory &) {
		counter e(0, EFD_NONBLOCK);
		ASSERT_GE(e.fd, 0);
		EXPECT_EQ(e.write(TOP), -EINVAL);
		EXPECT_EQ(e.write(TOP - 1), 8);
		EXPECT_EQ(e.write(1), -EAGAIN);
		EXPECT_EQ(e.value(), TOP - 1);
		// One below: TOP - 2 then 1 reaches TOP - 1 exactly.
		EXPECT_EQ(e.write(TOP - 2), 8);
		EXPECT_EQ(e.write(1), 8);
		EXPECT_EQ(e.write(1), -EAGAIN);
	});
}

TEST(Eventfd, PollMasksAtTheEdges)
{
	event_files_test::run_with_event_files([](user_memory &) {
		struct {
			__u64 count;
			__poll_t want;
		} cases[] = {
			{0, EPOLLOUT},
			{1, EPOLLIN | EPOLLOUT},
			{TOP - 2, EPOLLIN | EPOLLOUT},
			{TOP - 1, EPOLLIN},
			{TOP, EPOLLIN | EPOLLERR},
		};
		for (auto &c : cases) {
			counter e(0, EFD_NONBLOCK);
			ASSERT_GE(e.fd, 0);
			struct eventfd_ctx *ctx = e.ctx();
			// Only a kernel signal reaches the top value.
			EXPECT_EQ(eventfd_signal(ctx, c.count), c.count);
			EXPECT_EQ(e.poll(), c.want) << c.count;
			eventfd_ctx_put(ctx);
			sys_close((unsigned int)e.fd);
		}
	});
}

TEST(Eventfd, KernelSignalSaturates)
{
	event_files_test::run_with_event_files([](user_memory &) {
		counter e(0, EFD_NONBLOCK);
		struct eventfd_ctx *ctx = e.ctx();
		ASSERT_FALSE(IS_ERR(ctx));
		EXPECT_EQ(e.write(10), 8);
		EXPECT_EQ(eventfd_signal(ctx, TOP), TOP - 10);
		EXPECT_EQ(eventfd_signal(ctx, 1), 0u);
		EXPECT_EQ(e.poll(), EPOLLIN | EPOLLERR);
		EXPECT_EQ(e.value(), TOP);
		eventfd_ctx_put(ctx);
	});
}

// A wake-up callback that signals the counter again, as a chain of kernel users could; it
// hooks itself on the counter's queue through poll, as epoll would.
struct rewaker {
	poll_table pt;
	struct wait_queue_entry wait;
	struct wait_queue_head *head = nullptr;
	struct eventfd_ctx *ctx = nullptr;
	__u64 inner = 99;
	int depth_seen = -1;
	static void queue(struct file *, struct wait_queue_head *h, poll_table *p)
	{
		rewaker *r = container_of(p, rewaker, pt);
		r->head = h;
		add_wait_queue(h, &r->wait);
	}
	static int fn(struct wait_queue_entry *w, unsigned int, int, void *)
	{
		rewaker *r = container_of(w, rewaker, wait);
		r->depth_seen = eventfd_signal_count();
		r->inner = eventfd_signal(r->ctx, 1);
		return 0;
	}
};

TEST(Eventfd, SignalFromInsideAWakeUpIsRefused)
{
	event_files_test::run_with_event_files([](user_memory &) {
		counter e(0, EFD_NONBLOCK);
		rewaker r;
		r.ctx = e.ctx();
		init_poll_funcptr(&r.pt, rewaker::queue);
		init_waitqueue_func_entry(&r.wait, rewaker::fn);
		vfs_poll(e.file, &r.pt);
		ASSERT_NE(r.head, nullptr);
		EXPECT_EQ(eventfd_signal_count(), 0);
		std::string log = vfs_test::captured([&] { EXPECT_EQ(eventfd_signal(r.ctx, 5), 5u); });
		EXPECT_NE(log.find("WARNING"), std::string::npos);
		EXPECT_EQ(r.depth_seen, 1);
		EXPECT_EQ(r.inner, 0u);
		EXPECT_EQ(eventfd_signal_count(), 0);
		remove_wait_queue(r.head, &r.wait);
		// Only the outer signal counted.
		EXPECT_EQ(e.value(), 5u);
		eventfd_ctx_put(r.ctx);
	});
}

TEST(Eventfd, SleepingReaderWokenByWrite)
{
	event_files_test::run_with_event_files([](user_memory &) {
		counter e(0);
		ASSERT_GE(e.fd, 0);
		std::atomic<long> got{0};
		std::atomic<__u64> value{0};
		struct file *f = e.file;
		sim_task reader;
		reader.start(2, [&] {
			__u64 v = 0;
			loff_t pos = 0;
			got = kernel_read(f, &v, 8, &pos);
			value = v;
		});
		// Wait until the reader sleeps on the queue, then give it something.
		rewaker probe;
		init_poll_funcptr(&probe.pt, rewaker::queue);
		init_waitqueue_func_entry(&probe.wait, [](struct wait_queue_entry *, unsigned int, int, void *) { return 0; });
		vfs_poll(f, &probe.pt);
		remove_wait_queue(probe.head, &probe.wait);
		while (queued_on(probe.head) == 0)
			cpu_relax();
		EXPECT_EQ(e.write(42), 8);
		ASSERT_TRUE(reader.finish());
		EXPECT_EQ(got.load(), 8);
		EXPECT_EQ(value.load(), 42u);
	});
}

} // namespace
