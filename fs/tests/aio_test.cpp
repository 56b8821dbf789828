// Asynchronous I/O contexts on the host's simulated machine of four CPUs: io_setup's
// refused arguments, the ring a one-event context maps, submissions that stop at the first
// bad control block, a poll that is ready at once, and the ring mapping moved away.
#include "aio_fixture.h"

namespace {

using namespace aio_test;
using cred_test::user_memory;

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
		// One page: the page past the ring is not mapped.
		EXPECT_EQ(mapped_bytes(ctx), 4096UL);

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

// The ring holds twice the asked events, at least 16 per possible CPU, behind a 32-byte
// header and in whole pages: 62 still fit in one page, 63 take two.
TEST(Aio, RingSizeFollowsTheAskedEvents)
{
	struct {
		unsigned nr_events;
		u32 ring_events;
		unsigned long bytes;
	} cases[] = {
		{1, 127, 4096},
		{62, 127, 4096},
		{63, 255, 8192},
		{128, 383, 12288},
	};
	as_aio_process([&](user_memory &um) {
		for (auto &c : cases) {
			SCOPED_TRACE(c.nr_events);
			aio_context_t ctx = setup(um, c.nr_events);
			EXPECT_EQ(header_at(ctx).nr, c.ring_events);
			EXPECT_EQ(mapped_bytes(ctx), c.bytes);
			EXPECT_EQ(sys_io_destroy(ctx), 0);
		}
	});
}

// With four possible CPUs the 126 free slots move in batches of 7: two CPUs that each
// took one request keep 6 apiece, and the rest of the pool serves 112 more.
TEST(Aio, FourCpusTakeSlotsInBatchesOfSeven)
{
	as_aio_process([](user_memory &um) { EXPECT_EQ(accepted_with_two_cpus_holding_batches(um), 114); });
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

// The address space's end kills the contexts left in it, waiting polls and all, and gives
// their events back to fs.aio-max-nr (65536), which counts across contexts.
TEST(Aio, AddressSpaceEndEndsItsContexts)
{
	as_aio_process([](user_memory &um) {
		aio_context_t big = setup(um, 65536);
		auto ctxp = um.alloc<aio_context_t>();
		EXPECT_EQ(sys_io_setup(1, ctxp), -EAGAIN);
		pipe_test::pipe_pair p(um);
		ASSERT_EQ(p.err, 0);
		EXPECT_EQ(submit(um, big, {poll_iocb(um, p.fd[0], 1)}), 1);
	});
	as_aio_process([](user_memory &um) { EXPECT_EQ(sys_io_destroy(setup(um, 65536)), 0); });
}

// A handle that names no context is refused by every call that takes one: no handle, an
// address with no mapping, user memory that is no ring, and the ring's second slot.
TEST(Aio, CallsRefuseHandlesOfNoContext)
{
	as_aio_process([](user_memory &um) {
		aio_context_t ctx = setup(um, 1);
		auto not_a_ring = um.alloc<u32>(8);
		const aio_context_t handles[] = {0, 0x10, (aio_context_t)(u32 *)not_a_ring, ctx + 32};
		auto events = um.alloc<struct io_event>(1);
		auto zero = um.alloc<struct __kernel_timespec>();
		for (aio_context_t h : handles) {
			SCOPED_TRACE(h);
			EXPECT_EQ(submit(um, h, {poll_iocb(um, 0, 0)}), -EINVAL);
			EXPECT_EQ(sys_io_getevents(h, 0, 1, events, zero), -EINVAL);
			EXPECT_EQ(sys_io_destroy(h), -EINVAL);
		}
		EXPECT_EQ(sys_io_destroy(ctx), 0);
	});
}

// io_cancel reads the control block's key first: none at all is a fault, and a block that
// was never submitted names no request. A waiting poll is cancelled and still reports
// through the ring, with no events.
TEST(Aio, CancelNeedsASubmittedControlBlock)
{
	as_aio_process([](user_memory &um) {
		aio_context_t ctx = setup(um, 1);
		auto result = um.alloc<struct io_event>(1);
		pipe_test::pipe_pair p(um);
		ASSERT_EQ(p.err, 0);
		auto waiting = poll_iocb(um, p.fd[0], 7);
		auto never = poll_iocb(um, p.fd[0], 8);
		ASSERT_EQ(submit(um, ctx, {waiting}), 1);
		EXPECT_EQ(sys_io_cancel(ctx, nullptr, result), -EFAULT);
		EXPECT_EQ(sys_io_cancel(ctx, um.end<struct iocb>(), result), -EFAULT);
		EXPECT_EQ(sys_io_cancel(ctx, never, result), -EINVAL);
		EXPECT_EQ(sys_io_cancel(ctx, waiting, result), -EINPROGRESS);
		auto forever = um.alloc<struct __kernel_timespec>();
		forever->tv_sec = 20;
		EXPECT_EQ(sys_io_getevents(ctx, 1, 1, result, forever), 1);
		EXPECT_EQ(result[0].data, 7u);
		EXPECT_EQ(result[0].res, 0);
		EXPECT_EQ(sys_io_destroy(ctx), 0);
	});
}

} // namespace
