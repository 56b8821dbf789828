// Polled I/O rings on the host, over a multi-queue disk whose driver completes requests only
// when it is polled: direct reads and writes complete when the ring polls for them and not
// before, carry the bytes, and a teardown with polled requests outstanding reaps them; what
// a polled ring refuses (buffered I/O, NOP and the other opcodes that cannot be polled).
#include "io_uring_fixture.h"

#include "../../block/tests/mq_fixture.h"
#include "../../fs/tests/bdev_fixture.h"

#include <string>

#include <ombri/file.h>
#include <ombri/shmem_fs.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/time_types.h>

using namespace ring_test;
using cred_test::user_memory;

namespace {

// Time for work that must not happen: a completion that could come without a poll does.
void let_settle()
{
	for (int i = 0; i < 300; i++)
		host_yield();
}

// The driver's poll: every request it holds completes now.
int complete_held(struct blk_mq_hw_ctx *hctx)
{
	mq_test::mqdisk *d = mq_test::mqdisk::of(hctx->queue);
	int n = (int)d->held_count();
	d->end_held(BLK_STS_OK);
	return n;
}

// A disk of 1 MiB whose requests wait for a poll, opened for direct I/O behind a descriptor.
struct polled_disk {
	mq_test::mqdisk d{{.name = "ringpoll", .sectors = 2048, .mode = mq_test::COMPLETE_NEVER, .poll = complete_held}};
	bdev_test::blk_nodes nodes;
	int fd = -1, buffered_fd = -1;
	polled_disk()
	{
		blk_queue_flag_set(QUEUE_FLAG_POLL, d.queue);
		fd = install(O_RDWR | O_DIRECT);
		buffered_fd = install(O_RDWR);
	}
	int install(int flags)
	{
		struct file *f = nodes.open(disk_devt(d.disk), flags);
		EXPECT_FALSE(IS_ERR(f));
		int n = get_unused_fd_flags(0);
		fd_install((unsigned)n, f);
		return n;
	}
	~polled_disk()
	{
		sys_close((unsigned)fd);
		sys_close((unsigned)buffered_fd);
		flush_delayed_fput();
	}
};

// A page-aligned buffer of len bytes of fill and an iovec naming it.
unsigned long aligned_iovec(anon_memory &am, size_t len, unsigned char fill, unsigned long *buf_out)
{
	unsigned long buf = am.alloc(len, 4096);
	std::string bytes(len, (char)fill);
	EXPECT_EQ(copy_to_user((void *)buf, bytes.data(), len), 0UL);
	unsigned long vec = am.alloc(sizeof(struct iovec));
	am.put(vec, iovec{(void *)buf, len});
	*buf_out = buf;
	return vec;
}

// The block layer's start-up, inside the ring's process (whose machine already has the
// driver model, the page cache and the default backing device).
void start_block_layer()
{
	static bool up;
	if (up)
		return;
	up = true;
	ASSERT_EQ(init_bio(), 0);
	ASSERT_EQ(genhd_device_init(), 0);
	if (!bdi_class)
		ASSERT_EQ(bdi_class_init(), 0);
	ASSERT_EQ(blkdev_dio_init(), 0);
	softirq_init();
	ASSERT_EQ(spawn_ksoftirqd(), 0);
	ASSERT_EQ(blk_softirq_startup(), 0);
	ASSERT_EQ(blk_mq_init(), 0);
}

TEST(IoUringPolled, DirectIoCompletesWhenPolledFor)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		start_block_layer();
		polled_disk pd;
		ring rg(um, 8, IORING_SETUP_IOPOLL);
		ASSERT_EQ(rg.err, 0);
		unsigned long wbuf = 0, rbuf = 0;
		unsigned long wvec = aligned_iovec(am, 8192, 'p', &wbuf);
		unsigned long rvec = aligned_iovec(am, 8192, 0, &rbuf);
		struct step {
			struct io_uring_sqe sqe;
			s32 res;
		} steps[] = {
			{rw_sqe(IORING_OP_WRITEV, pd.fd, 4096, wvec, 1, 1), 8192},
			{rw_sqe(IORING_OP_READV, pd.fd, 4096, rvec, 1, 2), 8192},
		};
		for (const step &st : steps) {
			rg.push(st.sqe);
			ASSERT_EQ(rg.enter(1), 1);
			// Issued and held by the driver: nothing completes until the ring polls.
			EXPECT_TRUE(mq_test::settle([&] { return pd.d.held_count() == 1; }));
			let_settle();
			EXPECT_EQ(rg.ready(), 0u);
			ASSERT_EQ(rg.enter(0, 1, IORING_ENTER_GETEVENTS), 0);
			EXPECT_EQ(pd.d.held_count(), 0u);
			auto cqes = rg.reap();
			ASSERT_EQ(cqes.size(), 1u);
			EXPECT_EQ(cqes[0].user_data, st.sqe.user_data);
			EXPECT_EQ(cqes[0].res, st.res);
		}
		std::string got(8192, '\0');
		EXPECT_EQ(copy_from_user(got.data(), (const void *)rbuf, got.size()), 0UL);
		EXPECT_EQ(got, std::string(8192, 'p'));
		// Two at once, and both reaped by one wait for both.
		rg.push(rw_sqe(IORING_OP_READV, pd.fd, 0, rvec, 1, 3));
		rg.push(rw_sqe(IORING_OP_READV, pd.fd, 8192, rvec, 1, 4));
		ASSERT_EQ(rg.enter(2, 2, IORING_ENTER_GETEVENTS), 2);
		ASSERT_TRUE(rg.wait_ready(2));
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 2u);
		for (const auto &c : cqes)
			EXPECT_EQ(c.res, 8192);
	});
}

TEST(IoUringPolled, RefusalsOfAPolledRing)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		start_block_layer();
		polled_disk pd;
		ring rg(um, 8, IORING_SETUP_IOPOLL);
		ASSERT_EQ(rg.err, 0);
		shm_fd regular("ring-polled");
		unsigned long buf = 0;
		unsigned long vec = aligned_iovec(am, 4096, 0, &buf);
		unsigned long ts = am.alloc(16);
		am.put(ts, __kernel_timespec{1, 0});
		struct io_uring_sqe poll = sqe_of(IORING_OP_POLL_ADD, regular.fd, 1);
		poll.poll_events = EPOLLIN;
		struct io_uring_sqe remove = sqe_of(IORING_OP_POLL_REMOVE, -1, 1);
		remove.addr = 5;
		struct io_uring_sqe timeout = rw_sqe(IORING_OP_TIMEOUT, -1, 0, ts, 1, 1);
		struct row {
			const char *what;
			struct io_uring_sqe sqe;
			s32 res;
		} rows[] = {
			{"a buffered read of a regular file", rw_sqe(IORING_OP_READV, regular.fd, 0, vec, 1, 1), -EOPNOTSUPP},
			{"a buffered read of the disk", rw_sqe(IORING_OP_READV, pd.buffered_fd, 0, vec, 1, 1), -EOPNOTSUPP},
			{"a NOP", sqe_of(IORING_OP_NOP, -1, 1), -EINVAL},
			{"an fsync", sqe_of(IORING_OP_FSYNC, pd.fd, 1), -EINVAL},
			{"a range sync", sqe_of(IORING_OP_SYNC_FILE_RANGE, pd.fd, 1), -EINVAL},
			{"a poll", poll, -EINVAL},
			{"a poll removal", remove, -EINVAL},
			{"a message", sqe_of(IORING_OP_SENDMSG, regular.fd, 1), -EINVAL},
			{"a timeout", timeout, -EINVAL},
		};
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			rg.push(r.sqe);
			ASSERT_EQ(rg.enter(1), 1);
			ASSERT_TRUE(rg.wait_ready(1));
			auto cqes = rg.reap();
			ASSERT_EQ(cqes.size(), 1u);
			EXPECT_EQ(cqes[0].res, r.res);
		}
		EXPECT_EQ(pd.d.held_count(), 0u);
	});
}

TEST(IoUringPolled, TeardownReapsOutstandingPolledRequests)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		start_block_layer();
		polled_disk pd;
		long requests = io_uring_requests_in_use();
		{
			ring rg(um, 8, IORING_SETUP_IOPOLL);
			ASSERT_EQ(rg.err, 0);
			unsigned long buf = 0;
			unsigned long vec = aligned_iovec(am, 4096, 0, &buf);
			for (u64 i = 0; i < 3; i++)
				rg.push(rw_sqe(IORING_OP_READV, pd.fd, i * 65536, vec, 1, i)); // apart: no merge
			ASSERT_EQ(rg.enter(3), 3);
			EXPECT_TRUE(mq_test::settle([&] { return pd.d.held_count() == 3; }));
			EXPECT_EQ(io_uring_requests_in_use(), requests + 3);
			rg.close();
		}
		EXPECT_EQ(pd.d.held_count(), 0u);
		EXPECT_EQ(io_uring_requests_in_use(), requests);
	});
}

} // namespace
