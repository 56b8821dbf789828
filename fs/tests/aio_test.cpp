// Asynchronous I/O contexts on the host's simulated machine of four CPUs: io_setup's
// refused arguments, the ring a one-event context maps, submissions that stop at the first
// bad control block, a poll that is ready at once, and the ring mapping moved away.
#include "event_files_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"

#include <atomic>

#include <ombri/aio.h>
#include <ombri/rcupdate.h>
#include <uapi/ombri/aio_abi.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/mman.h>

extern "C" {
long sys_io_setup(unsigned nr_events, aio_context_t *ctxp);
long sys_io_destroy(aio_context_t ctx);
long sys_io_submit(aio_context_t ctx, long nr, struct iocb **iocbpp);
long sys_io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
		      struct __kernel_timespec *timeout);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		unsigned long new_addr);
long sys_munmap(unsigned long addr, size_t len);
}

namespace {

using cred_test::user_memory;

// Runs fn as a process on CPU 1: descriptors of its own, pipes, an address space the ring
// is mapped into, and user memory for the arguments.
//
// Grace periods: this machine never leaves RCU's boot phase and its ticks take no RCU
// tick, so callbacks queued with call_rcu run only inside rcu_barrier. A context's
// teardown is such a chain (the users' count killed, its switch after a grace period, the
// requests' count killed likewise, then the free as RCU work), so a task on the same CPU
// runs barriers while the process lives; sharing the CPU keeps the barrier's walk of the
// callback lists from racing the process's own call_rcu.
void as_aio_process(std::function<void(user_memory &)> fn)
{
	vfs_test::machine_up();
	std::atomic<bool> stop{false};
	sim_task grace_periods;
	grace_periods.start(1, [&] {
		while (!stop.load()) {
			rcu_barrier();
			host_yield();
		}
	});
	event_files_test::run_with_event_files([&](user_memory &) {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(aio_setup(), 0);
		}
		tmpfs_test::with_address_space([&](struct mm_struct *) {
			user_memory um;
			fn(um);
		});
	});
	stop = true;
	EXPECT_TRUE(grace_periods.finish());
}

// The ring header at the start of the mapping, as the process reads it.
struct ring_header {
	u32 id, nr, head, tail, magic, compat_features, incompat_features, header_length;
};

ring_header header_at(aio_context_t ctx)
{
	ring_header h = {};
	EXPECT_EQ(copy_from_user(&h, (const void *)ctx, sizeof(h)), 0UL);
	return h;
}

aio_context_t setup(user_memory &um, unsigned nr_events)
{
	auto ctxp = um.alloc<aio_context_t>();
	EXPECT_EQ(sys_io_setup(nr_events, ctxp), 0);
	return *ctxp;
}

cred_test::uptr<struct iocb> poll_iocb(user_memory &um, int fd, u64 data)
{
	auto cb = um.alloc<struct iocb>();
	cb->aio_lio_opcode = IOCB_CMD_POLL;
	cb->aio_fildes = (u32)fd;
	cb->aio_buf = EPOLLIN;
	cb->aio_data = data;
	return cb;
}

long submit(user_memory &um, aio_context_t ctx, std::initializer_list<struct iocb *> cbs)
{
	auto list = um.alloc<struct iocb *>(cbs.size());
	size_t i = 0;
	for (struct iocb *cb : cbs)
		list[i++] = cb;
	return sys_io_submit(ctx, (long)cbs.size(), list);
}

TEST(Aio, SetupRefusesBadArguments)
{
	// fs.aio-max-nr is 65536 unless raised; the ring holds twice the asked events, and one
	// of more than 0x800000 events is refused outright.
	struct {
		aio_context_t ctx_in;
		unsigned nr_events;
		long want;
	} cases[] = {
		{1, 1, -EINVAL},
		{0, 0, -EINVAL},
		{0, 65536, 0},
		{0, 65537, -EAGAIN},
		{0, 0x400000, -EAGAIN},
		{0, 0x400001, -EINVAL},
	};
	as_aio_process([&](user_memory &um) {
		for (auto &c : cases) {
			SCOPED_TRACE(c.nr_events);
			auto ctxp = um.alloc<aio_context_t>();
			*ctxp = c.ctx_in;
			EXPECT_EQ(sys_io_setup(c.nr_events, ctxp), c.want);
			if (c.want == 0)
				EXPECT_EQ(sys_io_destroy(*ctxp), 0);
			else
				EXPECT_EQ(*ctxp, c.ctx_in);
		}
	});
}

TEST(Aio, OneEventMapsAOnePageRingOf127WithRoomFor126Requests)
{
	as_aio_process([](user_memory &um) {
		aio_context_t ctx = setup(um, 1);
		ring_header h = header_at(ctx);
		EXPECT_EQ(h.id, 0u);
		EXPECT_EQ(h.nr, 127u);
		EXPECT_EQ(h.head, 0u);
		EXPECT_EQ(h.tail, 0u);
		EXPECT_EQ(h.magic, 0xa10a10a1u);
		EXPECT_EQ(h.compat_features, 1u);
		EXPECT_EQ(h.incompat_features, 0u);
		EXPECT_EQ(h.header_length, 32u);
		// One page: the page past the ring is not part of it.
		EXPECT_EQ(sys_munmap(ctx + 4096, 4096), 0);
		EXPECT_EQ(header_at(ctx).magic, 0xa10a10a1u);

		// Polls on an empty pipe wait: each holds one of the 126 free slots.
		pipe_test::pipe_pair p(um);
		ASSERT_EQ(p.err, 0);
		for (int i = 0; i < 126; i++)
			ASSERT_EQ(submit(um, ctx, {poll_iocb(um, p.fd[0], (u64)i)}), 1) << i;
		EXPECT_EQ(submit(um, ctx, {poll_iocb(um, p.fd[0], 126)}), -EAGAIN);
		// The destroy cancels the waiting polls and returns when they are gone.
		EXPECT_EQ(sys_io_destroy(ctx), 0);
		EXPECT_EQ(sys_io_destroy(ctx), -EINVAL);
	});
}

TEST(Aio, SubmitStopsAtTheFirstBadControlBlock)
{
	as_aio_process([](user_memory &um) {
		aio_context_t ctx = setup(um, 8);
		pipe_test::pipe_pair p(um);
		ASSERT_EQ(p.err, 0);
		ASSERT_EQ(kernel_write(p.wr, "x", 1, nullptr), 1);

		auto noop = um.alloc<struct iocb>();
		noop->aio_lio_opcode = IOCB_CMD_NOOP;
		noop->aio_fildes = (u32)p.fd[0];
		EXPECT_EQ(submit(um, ctx, {noop}), -EINVAL);

		// A poll on the pipe with data completes inside the submission; the next block
		// names no open descriptor, and the call reports the one it took.
		auto ready = poll_iocb(um, p.fd[0], 0x5eed);
		auto bad_fd = poll_iocb(um, 999, 2);
		EXPECT_EQ(submit(um, ctx, {ready, bad_fd}), 1);
		EXPECT_EQ(header_at(ctx).tail, 1u);
		auto events = um.alloc<struct io_event>(2);
		auto zero = um.alloc<struct __kernel_timespec>();
		EXPECT_EQ(sys_io_getevents(ctx, 0, 2, events, zero), 1);
		EXPECT_EQ(events[0].data, 0x5eedu);
		EXPECT_EQ(events[0].obj, (u64)(unsigned long)(struct iocb *)ready);
		EXPECT_EQ(events[0].res, (s64)EPOLLIN); // what was asked for, of what is ready
		EXPECT_EQ(events[0].res2, 0);
		EXPECT_EQ(sys_io_destroy(ctx), 0);
	});
}

TEST(Aio, MovedRingTakesTheHandleAlong)
{
	as_aio_process([](user_memory &um) {
		aio_context_t ctx = setup(um, 1);
		long to = ksys_mmap_pgoff(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 0);
		ASSERT_GT(to, 0);
		ASSERT_EQ(sys_mremap(ctx, 4096, 4096, MREMAP_MAYMOVE | MREMAP_FIXED, (unsigned long)to), to);
		EXPECT_EQ(header_at((aio_context_t)to).magic, 0xa10a10a1u);
		// The old address is gone, and with it the handle.
		auto events = um.alloc<struct io_event>(1);
		auto zero = um.alloc<struct __kernel_timespec>();
		EXPECT_EQ(sys_io_getevents(ctx, 0, 1, events, zero), -EINVAL);
		EXPECT_EQ(sys_io_destroy(ctx), -EINVAL);
		EXPECT_EQ(sys_io_getevents((aio_context_t)to, 0, 1, events, zero), 0);
		EXPECT_EQ(sys_io_destroy((aio_context_t)to), 0);
	});
}

} // namespace
