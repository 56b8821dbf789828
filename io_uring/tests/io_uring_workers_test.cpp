// What the I/O ring hands to its workers, on the host: buffered writes that continue one
// another wait for the worker that runs the first instead of taking a second one; the
// batches of one call share file references and preallocated requests and give back what
// they did not use; messages on a local socket pair, punted when they would wait; and polls
// whose wait queue announces its end, with and without the completion lock free.
#include "io_uring_fixture.h"

#include "../io_uring_internal.h"

#include <mutex>
#include <string>

#include <ombri/anon_inodes.h>
#include <ombri/completion.h>
#include <ombri/file.h>
#include <ombri/poll.h>
#include <ombri/shmem_fs.h>
#include <ombri/socket.h>
#include <uapi/ombri/eventpoll.h>

extern "C" long sys_socketpair(int family, int type, int protocol, int *usockvec);

using namespace ring_test;
using cred_test::user_memory;

namespace {

// Lets host time pass for work that should not happen: a worker that could run does.
void let_workers_run()
{
	for (int i = 0; i < 300; i++)
		host_yield();
}

// A tmpfs file whose writes at position 0 wait at a gate the test opens, and which logs the
// position and the task of every write.
struct gated_file : shm_fd {
	static gated_file *self;
	const struct file_operations *shmem_ops = nullptr;
	struct file_operations ops = {};
	struct completion gate;
	std::atomic<bool> gated{true};
	std::mutex lock;
	std::vector<std::pair<loff_t, struct task_struct *>> log;

	static ssize_t write_iter(struct kiocb *kiocb, struct iov_iter *from)
	{
		{
			std::lock_guard<std::mutex> g(self->lock);
			self->log.push_back({kiocb->ki_pos, current});
		}
		if (kiocb->ki_pos == 0 && self->gated.load())
			wait_for_completion(&self->gate);
		return self->shmem_ops->write_iter(kiocb, from);
	}
	gated_file() : shm_fd("ring-gated")
	{
		self = this;
		init_completion(&gate);
		shmem_ops = file->f_op;
		ops = *shmem_ops;
		ops.write_iter = write_iter;
		file->f_op = &ops;
	}
	~gated_file()
	{
		file->f_op = shmem_ops;
		self = nullptr;
	}
	std::vector<std::pair<loff_t, struct task_struct *>> writes()
	{
		std::lock_guard<std::mutex> g(lock);
		return log;
	}
	bool wait_writes(size_t n)
	{
		return eventually([&] { return writes().size() >= n; });
	}
};
gated_file *gated_file::self;

TEST(IoUringWorkers, SequentialWritesWaitForTheWorkerOfTheFirst)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 8);
		ASSERT_EQ(rg.err, 0);
		gated_file gf;
		// Three writes in a row: the first waits at the gate, and the two that continue it
		// wait for its worker, though the write queue could run a second one.
		for (u64 i = 0; i < 3; i++)
			rg.push(rw_sqe(IORING_OP_WRITEV, gf.fd, i * 4096, am.iovec_of(4096, (unsigned char)('a' + i)), 1, i));
		ASSERT_EQ(rg.enter(3), 3);
		ASSERT_TRUE(gf.wait_writes(1));
		let_workers_run();
		EXPECT_EQ(gf.writes().size(), 1u);
		EXPECT_EQ(rg.ready(), 0u);
		complete_all(&gf.gate);
		ASSERT_TRUE(rg.wait_ready(3));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 3u);
		auto w = gf.writes();
		ASSERT_EQ(w.size(), 3u);
		for (u64 i = 0; i < 3; i++) {
			EXPECT_EQ(cqes[i].user_data, i);
			EXPECT_EQ(cqes[i].res, 4096);
			EXPECT_EQ(w[i].first, (loff_t)(i * 4096));
			EXPECT_EQ(w[i].second, w[0].second) << "write " << i << " ran on another worker";
		}
		std::string bytes(3 * 4096, '\0');
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(gf.file, bytes.data(), bytes.size(), &pos), (ssize_t)bytes.size());
		EXPECT_EQ(bytes, std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c'));

		// A write far from the last one does not follow it: it gets a worker of its own and
		// completes while the first still waits.
		reinit_completion(&gf.gate);
		rg.push(rw_sqe(IORING_OP_WRITEV, gf.fd, 0, am.iovec_of(16, 'x'), 1, 10));
		rg.push(rw_sqe(IORING_OP_WRITEV, gf.fd, 1 << 20, am.iovec_of(16, 'y'), 1, 11));
		ASSERT_EQ(rg.enter(2), 2);
		ASSERT_TRUE(rg.wait_ready(1));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].user_data, 11u);
		EXPECT_EQ(cqes[0].res, 16);
		complete_all(&gf.gate);
		ASSERT_TRUE(rg.wait_ready(1));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].user_data, 10u);
	});
}

long file_refs(struct file *f) { return atomic_long_read(&f->f_count); }

struct data_file : shm_fd {
	explicit data_file(char fill) : shm_fd("ring-batch", std::string(4096, fill)) {}
};

TEST(IoUringWorkers, BatchesGiveBackWhatTheyDidNotUse)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 16);
		ASSERT_EQ(rg.err, 0);
		data_file a('A'), b('B');
		const long a_refs = file_refs(a.file), b_refs = file_refs(b.file);
		const long requests = io_uring_requests_in_use();
		struct row {
			const char *what;
			std::vector<int> fds; // -1: a slot naming no entry, which ends the call
			u32 to_submit;
			long submitted;
		} rows[] = {
			{"one descriptor in a row", {a.fd, a.fd, a.fd, a.fd, a.fd}, 5, 5},
			{"descriptors taking turns", {a.fd, b.fd, b.fd, a.fd, 77, a.fd}, 6, 6},
			{"a call ended early by a dropped slot", {a.fd, a.fd, -1, a.fd, b.fd}, 5, 2},
			{"more entries than one bulk allocation", std::vector<int>(11, b.fd), 11, 11},
		};
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			std::vector<char> want_fill;
			for (size_t i = 0; i < r.fds.size(); i++) {
				int fd = r.fds[i];
				struct io_uring_sqe s = rw_sqe(IORING_OP_READV, fd < 0 ? a.fd : fd, 0, am.iovec_of(16, 0), 1, i);
				rg.push(s, fd < 0 ? 0x7fff : -1);
			}
			EXPECT_EQ(rg.enter(r.to_submit), r.submitted);
			// What the short call left in the ring goes in a call of its own.
			u32 left = (u32)r.fds.size() - (u32)r.submitted - (r.submitted < (long)r.to_submit ? 1 : 0);
			if (left)
				EXPECT_EQ(rg.enter(left), (long)left);
			u32 want = (u32)(r.submitted + left);
			ASSERT_TRUE(rg.wait_ready(want));
			auto cqes = rg.reap();
			ASSERT_EQ(cqes.size(), want);
			for (const auto &c : cqes) {
				size_t i = (size_t)c.user_data;
				int fd = r.fds[i];
				EXPECT_EQ(c.res, fd == 77 ? -EBADF : 16) << "entry " << i;
			}
			// A request's file goes with its last reference, just after its completion.
			eventually([&] {
				return file_refs(a.file) == a_refs && file_refs(b.file) == b_refs &&
				       io_uring_requests_in_use() == requests;
			});
			EXPECT_EQ(file_refs(a.file), a_refs);
			EXPECT_EQ(file_refs(b.file), b_refs);
			EXPECT_EQ(io_uring_requests_in_use(), requests);
		}
	});
}

// A local stream pair behind two descriptors.
struct socket_pair {
	int fd[2] = {-1, -1};
	long err;
	explicit socket_pair(user_memory &um, int flags = 0)
	{
		auto sv = um.alloc<int>(2);
		err = sys_socketpair(AF_UNIX, SOCK_STREAM | flags, 0, sv);
		fd[0] = sv[0];
		fd[1] = sv[1];
	}
	~socket_pair()
	{
		for (int f : fd)
			if (f >= 0)
				sys_close((unsigned)f);
		flush_delayed_fput();
	}
};

// A message header of one buffer of len bytes in the process's memory.
unsigned long msghdr_of(anon_memory &am, size_t len, unsigned char fill, unsigned long *buf_out)
{
	unsigned long vec = am.iovec_of(len, fill, buf_out);
	unsigned long hdr = am.alloc(sizeof(struct user_msghdr));
	struct user_msghdr m = {};
	m.msg_iov = (struct iovec *)vec;
	m.msg_iovlen = 1;
	am.put(hdr, m);
	return hdr;
}

TEST(IoUringWorkers, MessagesOnALocalSocketPair)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 8);
		ASSERT_EQ(rg.err, 0);
		socket_pair sp(um);
		ASSERT_EQ(sp.err, 0);
		unsigned long rbuf = 0, sbuf = 0, nbuf = 0;
		unsigned long rhdr = msghdr_of(am, 64, 0, &rbuf);
		unsigned long shdr = msghdr_of(am, 5, 'h', &sbuf);
		unsigned long nhdr = msghdr_of(am, 8, 0, &nbuf);
		// Nothing to receive and the caller does not wait: the answer is EAGAIN at once.
		struct io_uring_sqe nowait = rw_sqe(IORING_OP_RECVMSG, sp.fd[0], 0, nhdr, 0, 1);
		nowait.msg_flags = MSG_DONTWAIT;
		rg.push(nowait);
		ASSERT_EQ(rg.enter(1), 1);
		ASSERT_TRUE(rg.wait_ready(1));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].res, -EAGAIN);
		// Nor does a socket opened non-blocking: a worker would get EAGAIN on every try.
		socket_pair nonblocking(um, SOCK_NONBLOCK);
		ASSERT_EQ(nonblocking.err, 0);
		rg.push(rw_sqe(IORING_OP_RECVMSG, nonblocking.fd[0], 0, nhdr, 0, 1));
		ASSERT_EQ(rg.enter(1), 1);
		ASSERT_TRUE(rg.wait_ready(1));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].res, -EAGAIN);
		// A receive that would wait goes to a worker, which the send then wakes.
		rg.push(rw_sqe(IORING_OP_RECVMSG, sp.fd[0], 0, rhdr, 0, 2));
		ASSERT_EQ(rg.enter(1), 1);
		let_workers_run();
		EXPECT_EQ(rg.ready(), 0u);
		EXPECT_EQ(copy_to_user((void *)sbuf, "hello", 5), 0UL);
		rg.push(rw_sqe(IORING_OP_SENDMSG, sp.fd[1], 0, shdr, 0, 3));
		ASSERT_EQ(rg.enter(1), 1);
		ASSERT_TRUE(rg.wait_ready(2));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 2u);
		std::vector<std::pair<u64, s32>> got = {{cqes[0].user_data, cqes[0].res}, {cqes[1].user_data, cqes[1].res}};
		if (got[1] < got[0]) {
			auto t = got[0];
			got[0] = got[1];
			got[1] = t;
		}
		EXPECT_EQ(got, (std::vector<std::pair<u64, s32>>{{2, 5}, {3, 5}}));
		std::string bytes(5, '\0');
		EXPECT_EQ(copy_from_user(bytes.data(), (const void *)rbuf, 5), 0UL);
		EXPECT_EQ(bytes, "hello");
		// A header the process did not map is the copy's fault, on a socket as anywhere.
		rg.push(rw_sqe(IORING_OP_SENDMSG, sp.fd[1], 0, 0x10, 0, 4));
		ASSERT_EQ(rg.enter(1), 1);
		ASSERT_TRUE(rg.wait_ready(1));
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 1u);
		EXPECT_EQ(cqes[0].res, -EFAULT);
	});
}

// A file whose poll names a wait queue the test frees after announcing its end.
struct freeing_queue_file {
	struct wait_queue_head *wq;
	struct file *file = nullptr;
	int fd = -1;
	static __poll_t poll(struct file *f, struct poll_table_struct *pt)
	{
		auto *self = (freeing_queue_file *)f->private_data;
		if (self->wq)
			poll_wait(f, self->wq, pt);
		return 0;
	}
	static const struct file_operations fops;
	freeing_queue_file()
	{
		wq = (struct wait_queue_head *)kmalloc(sizeof(*wq), GFP_KERNEL);
		init_waitqueue_head(wq);
		file = anon_inode_getfile("[freeing-queue]", &fops, this, O_RDWR);
		EXPECT_FALSE(IS_ERR(file));
		fd = get_unused_fd_flags(0);
		fd_install((unsigned)fd, file);
	}
	// Announces the end, then frees the queue at once, as its owner would.
	void end_queue()
	{
		wake_up_pollfree(wq);
		struct wait_queue_head *gone = wq;
		wq = nullptr;
		kfree(gone);
	}
	~freeing_queue_file()
	{
		sys_close((unsigned)fd);
		flush_delayed_fput();
		kfree(wq);
	}
};
const struct file_operations freeing_queue_file::fops = {.poll = freeing_queue_file::poll};

TEST(IoUringWorkers, APollWhoseQueueEndsCompletesWithoutTouchingIt)
{
	as_ring_process([&](user_memory &um, anon_memory &) {
		ring rg(um, 8);
		ASSERT_EQ(rg.err, 0);
		struct file *rf = fget((unsigned)rg.fd);
		ASSERT_NE(rf, nullptr);
		auto *ctx = (struct io_uring_ctx *)rf->private_data;
		struct row {
			const char *what;
			bool lock_held; // the wake-up cannot take the completion lock: a worker finishes
			s32 poll_res;
		} rows[] = {
			{"completion lock free", false, (s32)EPOLLHUP},
			{"completion lock held", true, 0},
		};
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			freeing_queue_file fq;
			struct io_uring_sqe poll = sqe_of(IORING_OP_POLL_ADD, fq.fd, 1);
			poll.poll_events = EPOLLIN;
			rg.push(poll);
			ASSERT_EQ(rg.enter(1), 1);
			EXPECT_EQ(rg.ready(), 0u);
			if (r.lock_held)
				spin_lock_irq(&ctx->cq_lock);
			fq.end_queue();
			if (r.lock_held)
				spin_unlock_irq(&ctx->cq_lock);
			// Removing it afterwards touches no queue either: it is gone or completes as
			// cancelled.
			struct io_uring_sqe remove = sqe_of(IORING_OP_POLL_REMOVE, -1, 2);
			remove.addr = 1;
			rg.push(remove);
			ASSERT_EQ(rg.enter(1), 1);
			ASSERT_TRUE(rg.wait_ready(2));
			let_workers_run();
			auto cqes = rg.reap();
			ASSERT_EQ(cqes.size(), 2u);
			for (const auto &c : cqes) {
				if (c.user_data == 1)
					EXPECT_EQ(c.res, r.poll_res);
				else if (r.lock_held)
					EXPECT_TRUE(c.res == 0 || c.res == -ENOENT) << c.res;
				else
					EXPECT_EQ(c.res, -ENOENT);
			}
		}
		fput(rf);
	});
}

} // namespace
