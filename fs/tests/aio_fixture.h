// Asynchronous I/O in host tests: a process with pipes and an address space the ring is
// mapped into, with RCU's callbacks run for its contexts' teardown, and the submission
// helpers its tests share.
#pragma once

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
long sys_io_cancel(aio_context_t ctx, struct iocb *iocb, struct io_event *result);
long sys_io_submit(aio_context_t ctx, long nr, struct iocb **iocbpp);
long sys_io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
		      struct __kernel_timespec *timeout);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		unsigned long new_addr);
long sys_munmap(unsigned long addr, size_t len);
}

namespace aio_test {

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
inline void as_aio_process(std::function<void(user_memory &)> fn)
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

inline ring_header header_at(aio_context_t ctx)
{
	ring_header h = {};
	EXPECT_EQ(copy_from_user(&h, (const void *)ctx, sizeof(h)), 0UL);
	return h;
}

// Bytes readable from addr on, a page at a time, up to the first page that faults.
inline unsigned long mapped_bytes(unsigned long addr)
{
	unsigned long n = 0;
	unsigned char byte;
	while (n < (1UL << 20) && copy_from_user(&byte, (const void *)(addr + n), 1) == 0)
		n += 4096;
	return n;
}

inline aio_context_t setup(user_memory &um, unsigned nr_events)
{
	auto ctxp = um.alloc<aio_context_t>();
	EXPECT_EQ(sys_io_setup(nr_events, ctxp), 0);
	return *ctxp;
}

inline cred_test::uptr<struct iocb> poll_iocb(user_memory &um, int fd, u64 data)
{
	auto cb = um.alloc<struct iocb>();
	cb->aio_lio_opcode = IOCB_CMD_POLL;
	cb->aio_fildes = (u32)fd;
	cb->aio_buf = EPOLLIN;
	cb->aio_data = data;
	return cb;
}

inline long submit(user_memory &um, aio_context_t ctx, std::initializer_list<struct iocb *> cbs)
{
	auto list = um.alloc<struct iocb *>(cbs.size());
	size_t i = 0;
	for (struct iocb *cb : cbs)
		list[i++] = cb;
	return sys_io_submit(ctx, (long)cbs.size(), list);
}

// Requests a one-event context accepts when CPUs 2 and 3 each submit one before CPU 1
// submits until refused: each of the two keeps the rest of the batch it took from the pool.
inline long accepted_with_two_cpus_holding_batches(user_memory &um)
{
	aio_context_t ctx = setup(um, 1);
	pipe_test::pipe_pair p(um);
	EXPECT_EQ(p.err, 0);
	long accepted = 0;
	for (unsigned int cpu : {2u, 3u}) {
		EXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(cpu)), 0);
		EXPECT_EQ(smp_processor_id(), cpu);
		if (submit(um, ctx, {poll_iocb(um, p.fd[0], cpu)}) == 1)
			accepted++;
	}
	// Back on the CPU the barriers run on before anything queues an RCU callback.
	EXPECT_EQ(set_cpus_allowed_ptr(current, cpumask_of(1)), 0);
	long ret;
	while ((ret = submit(um, ctx, {poll_iocb(um, p.fd[0], 0)})) == 1 && accepted < 1000)
		accepted++;
	EXPECT_EQ(ret, -EAGAIN);
	EXPECT_EQ(sys_io_destroy(ctx), 0);
	return accepted;
}

} // namespace aio_test
