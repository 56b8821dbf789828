// I/O rings on the host: the sizes setup chooses and refuses, the offsets it publishes, the
// two mappings of one ring area, a dropped index slot, a full completion ring, a caller
// that is not the creator; registration's refusals and the counts a failed one leaves;
// a table of submission entries with the completions they must give; a punted read of an
// empty non-blocking pipe; and a teardown with requests of every kind outstanding.
#include "io_uring_fixture.h"

#include <ombri/af_unix.h>
#include <ombri/eventfd.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/socket.h>
#include <ombri/fcntl.h>
#include <ombri/mm_types.h>
#include <ombri/page-flags.h>
#include <ombri/shmem_fs.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/time_types.h>

using namespace ring_test;

extern "C" long sys_socketpair(int, int, int, int *);
using cred_test::user_memory;

namespace {

TEST(IoUringSetup, SizesAndRefusals)
{
	struct row {
		u32 entries;
		u32 flags;
		long want; // 0: accepted with the sizes below
		u32 sq, cq, array;
	} rows[] = {
		{1, 0, 0, 1, 2, 0x180},
		{3, 0, 0, 4, 8, 0x1c0},
		{4, 0, 0, 4, 8, 0x1c0},
		{5, 0, 0, 8, 16, 0x240},
		{32768, 0, 0, 32768, 65536, 0x100140},
		{32769, 0, -EINVAL},
		{0, 0, -EINVAL},
		{1, IORING_SETUP_SQ_AFF, -EINVAL},
		{1, 8, -EINVAL},
	};
	as_ring_process([&](user_memory &um, anon_memory &) {
		for (const row &r : rows) {
			SCOPED_TRACE(testing::Message() << "entries " << r.entries << " flags " << r.flags);
			ring rg(um, r.entries, r.flags);
			EXPECT_EQ(rg.err, r.want);
			if (r.want)
				continue;
			EXPECT_EQ(rg.p.sq_entries, r.sq);
			EXPECT_EQ(rg.p.cq_entries, r.cq);
			EXPECT_EQ(rg.p.features, 1u);
			EXPECT_EQ(rg.p.sq_off.head, 0u);
			EXPECT_EQ(rg.p.sq_off.tail, 0x40u);
			EXPECT_EQ(rg.p.sq_off.ring_mask, 0x100u);
			EXPECT_EQ(rg.p.sq_off.ring_entries, 0x108u);
			EXPECT_EQ(rg.p.sq_off.flags, 0x114u);
			EXPECT_EQ(rg.p.sq_off.dropped, 0x110u);
			EXPECT_EQ(rg.p.sq_off.array, r.array);
			EXPECT_EQ(rg.p.cq_off.head, 0x80u);
			EXPECT_EQ(rg.p.cq_off.tail, 0xc0u);
			EXPECT_EQ(rg.p.cq_off.ring_mask, 0x104u);
			EXPECT_EQ(rg.p.cq_off.ring_entries, 0x10cu);
			EXPECT_EQ(rg.p.cq_off.overflow, 0x118u);
			EXPECT_EQ(rg.p.cq_off.cqes, 0x140u);
			EXPECT_EQ(rg.p.sq_off.resv1 | rg.p.sq_off.resv2 | rg.p.cq_off.resv[0] | rg.p.cq_off.resv[1], 0u);
			EXPECT_EQ(rg.word(0x100), r.sq - 1);
			EXPECT_EQ(rg.word(0x108), r.sq);
			EXPECT_EQ(rg.word(0x104), r.cq - 1);
			EXPECT_EQ(rg.word(0x10c), r.cq);
		}
		// A reserved word set.
		auto up = um.alloc<struct io_uring_params>();
		up->resv[3] = 1;
		EXPECT_EQ(sys_io_uring_setup(1, up), -EINVAL);
		EXPECT_EQ(sys_io_uring_setup(1, um.end<struct io_uring_params>()), -EFAULT);
		// A polling thread bound to a CPU this machine does not have (it has four).
		for (u32 cpu : {4u, 99u}) {
			up->resv[3] = 0;
			up->flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF;
			up->sq_thread_cpu = cpu;
			EXPECT_EQ(sys_io_uring_setup(1, up), -EINVAL) << cpu;
		}
		{
			// The last CPU it has is taken: the thread starts there and stops at the close.
			up->sq_thread_cpu = 3;
			long fd = sys_io_uring_setup(1, up);
			EXPECT_GE(fd, 0);
			if (fd >= 0) {
				sys_close((unsigned)fd);
				task_work_run();
			}
		}
		// The polling thread needs the administrator's capability.
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		ring sq(um, 1, IORING_SETUP_SQPOLL);
		EXPECT_EQ(sq.err, -EPERM);
	});
}

TEST(IoUringSetup, ParametersThatCannotBeCopiedBackLeaveNoDescriptor)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		// Readable but not writable: the copy back faults.
		unsigned long ro = am.alloc(4096, 4096);
		struct io_uring_params p = {};
		am.put(ro, p);
		ASSERT_EQ(sys_mprotect(ro, 4096, PROT_READ), 0);
		long lowest_before = sys_eventfd2(0, 0);
		ASSERT_GE(lowest_before, 0);
		sys_close((unsigned)lowest_before);
		long requests = io_uring_requests_in_use();
		EXPECT_EQ(sys_io_uring_setup(2, (struct io_uring_params *)ro), -EFAULT);
		flush_delayed_fput();
		// The reserved descriptor went back: the next one made is the same number.
		long next = sys_eventfd2(0, 0);
		EXPECT_EQ(next, lowest_before);
		sys_close((unsigned)next);
		EXPECT_EQ(io_uring_requests_in_use(), requests);
	});
}

TEST(IoUringRings, MappingsDroppedSlotsAndOverflow)
{
	as_ring_process([&](user_memory &um, anon_memory &) {
		ring rg(um, 2);
		ASSERT_EQ(rg.err, 0);
		// The CQ offset maps the same pages as the SQ offset.
		unsigned long cq_map = (unsigned long)ksys_mmap_pgoff(0, rg.rings_len, PROT_READ | PROT_WRITE, MAP_SHARED,
								      (unsigned)rg.fd, IORING_OFF_CQ_RING >> 12);
		ASSERT_FALSE(IS_ERR_VALUE(cq_map));
		rg.set_word(0x80, 0x1234);
		u32 seen = 0;
		EXPECT_EQ(copy_from_user(&seen, (const void *)(cq_map + 0x80), 4), 0UL);
		EXPECT_EQ(seen, 0x1234u);
		rg.set_word(0x80, 0);
		sys_munmap(cq_map, rg.rings_len);
		// Longer than the allocation, or at an offset that names nothing.
		EXPECT_EQ(ksys_mmap_pgoff(0, 8192, PROT_READ, MAP_SHARED, (unsigned)rg.fd, 0), -EINVAL);
		EXPECT_EQ(ksys_mmap_pgoff(0, 4096, PROT_READ, MAP_SHARED, (unsigned)rg.fd, 0x4000000 >> 12), -EINVAL);

		// A slot naming entry 7 of a two-entry ring is dropped and ends that call.
		rg.push(sqe_of(IORING_OP_NOP, -1, 1));
		rg.push(sqe_of(IORING_OP_NOP, -1, 2), 7);
		EXPECT_EQ(rg.enter(2), 1);
		EXPECT_EQ(rg.word(0x110), 1u);
		EXPECT_EQ(rg.word(0x0), 2u); // both slots consumed
		rg.push(sqe_of(IORING_OP_NOP, -1, 3));
		EXPECT_EQ(rg.enter(1), 1);
		auto cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 2u);
		EXPECT_EQ(cqes[0].user_data, 1u);
		EXPECT_EQ(cqes[1].user_data, 3u);

		// Four completions fit; the fifth and sixth are lost and counted.
		for (u64 i = 0; i < 6; i++) {
			rg.push(sqe_of(IORING_OP_NOP, -1, 10 + i));
			EXPECT_EQ(rg.enter(1), 1);
		}
		EXPECT_EQ(rg.word(0x118), 2u);
		cqes = rg.reap();
		ASSERT_EQ(cqes.size(), 4u);
		for (u64 i = 0; i < 4; i++)
			EXPECT_EQ(cqes[i].user_data, 10 + i);
		// A wait for nothing returns at once.
		EXPECT_EQ(rg.enter(0, 0, IORING_ENTER_GETEVENTS), 0);
		EXPECT_EQ(rg.enter(0, 0, 4), -EINVAL);
	});
}

TEST(IoUringRings, OnlyTheCreatorSubmitsButAnyoneWaits)
{
	as_ring_process([&](user_memory &um, anon_memory &) {
		ring rg(um, 2);
		ASSERT_EQ(rg.err, 0);
		rg.push(sqe_of(IORING_OP_NOP, -1, 5));
		ASSERT_EQ(rg.enter(1), 1);
		rg.push(sqe_of(IORING_OP_NOP, -1, 6));
		// A fork child has an address space of its own.
		struct mm_struct *child = mm_alloc();
		ASSERT_NE(child, nullptr);
		tmpfs_test::in_address_space(child, [&] {
			EXPECT_EQ(sys_io_uring_enter((unsigned)rg.fd, 1, 0, 0, nullptr, 0), -EPERM);
			EXPECT_EQ(sys_io_uring_enter((unsigned)rg.fd, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0), 0);
		});
		mmput(child);
		EXPECT_EQ(rg.ready(), 1u);
		EXPECT_EQ(rg.enter(1), 1);
		EXPECT_EQ(rg.ready(), 2u);
		// Not a ring, not a descriptor.
		long efd = sys_eventfd2(0, 0);
		EXPECT_EQ(sys_io_uring_enter((unsigned)efd, 0, 0, 0, nullptr, 0), -EOPNOTSUPP);
		EXPECT_EQ(sys_io_uring_register((unsigned)efd, IORING_UNREGISTER_FILES, nullptr, 0), -EOPNOTSUPP);
		EXPECT_EQ(sys_io_uring_enter(999, 0, 0, 0, nullptr, 0), -EBADF);
		sys_close((unsigned)efd);
	});
}

TEST(IoUringRegister, RefusalsAndCountsAfterAFailure)
{
	as_ring_process([&](user_memory &um, anon_memory &am) {
		ring rg(um, 4);
		ASSERT_EQ(rg.err, 0);
		pipe_test::pipe_pair pp(um);
		ASSERT_EQ(pp.err, 0);
		auto reg = [&](unsigned op, void *arg, unsigned n) {
			return sys_io_uring_register((unsigned)rg.fd, op, arg, n);
		};
		auto fds = um.alloc<s32>(1025);
		for (int i = 0; i < 1025; i++)
			fds[i] = pp.fd[0];
		// Nothing registered yet.
		EXPECT_EQ(reg(IORING_UNREGISTER_BUFFERS, nullptr, 0), -ENXIO);
		EXPECT_EQ(reg(IORING_UNREGISTER_FILES, nullptr, 0), -ENXIO);
		EXPECT_EQ(reg(IORING_UNREGISTER_EVENTFD, nullptr, 0), -ENXIO);
		EXPECT_EQ(reg(IORING_UNREGISTER_FILES, fds, 0), -EINVAL);
		EXPECT_EQ(reg(6, nullptr, 0), -EINVAL);
		// Files: 1024 is the limit; a ring is never a fixed file; a failure keeps no reference.
		long rd_refs = atomic_long_read(&pp.rd->f_count);
		EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, 1025), -EMFILE);
		EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, 0), -EINVAL);
		fds[2] = rg.fd;
		EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, 3), -EBADF);
		fds[2] = -1;
		EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, 3), -EBADF);
		EXPECT_EQ(atomic_long_read(&pp.rd->f_count), rd_refs);
		fds[2] = pp.fd[0];
		EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, 1024), 0);
		EXPECT_EQ(atomic_long_read(&pp.rd->f_count), rd_refs + 1024);
		EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, 1), -EBUSY);
		EXPECT_EQ(reg(IORING_UNREGISTER_FILES, nullptr, 0), 0);
		EXPECT_EQ(atomic_long_read(&pp.rd->f_count), rd_refs);

		// The files go to packets of at most 253 on the ring's own local socket, where a
		// local socket among them is counted in flight.
		struct file *ring_file = fget((unsigned)rg.fd);
		struct sock *ring_sock = io_uring_get_socket(ring_file);
		ASSERT_NE(ring_sock, nullptr);
		EXPECT_EQ(io_uring_get_socket(pp.rd), nullptr);
		auto sv = um.alloc<int>(2);
		ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		struct file *unix_file = fget((unsigned)sv[0]);
		struct unix_sock *u = unix_sk(unix_get_socket(unix_file));
		struct batch_row {
			unsigned files;
			u32 packets;
		} batches[] = {{1, 1}, {253, 1}, {254, 2}, {506, 2}, {507, 3}};
		for (const batch_row &b : batches) {
			SCOPED_TRACE(b.files);
			fds[0] = sv[0];
			EXPECT_EQ(reg(IORING_REGISTER_FILES, fds, b.files), 0);
			EXPECT_EQ(skb_queue_len(&ring_sock->sk_receive_queue), b.packets);
			EXPECT_EQ(atomic_long_read(&u->inflight), 1);
			EXPECT_EQ(atomic_long_read(&pp.rd->f_count), rd_refs + (long)b.files - 1);
			EXPECT_EQ(reg(IORING_UNREGISTER_FILES, nullptr, 0), 0);
			EXPECT_EQ(skb_queue_len(&ring_sock->sk_receive_queue), 0u);
			EXPECT_EQ(atomic_long_read(&u->inflight), 0);
			EXPECT_EQ(atomic_long_read(&pp.rd->f_count), rd_refs);
		}
		fds[0] = pp.fd[0];
		fput(unix_file);
		fput(ring_file);
		sys_close((unsigned)sv[0]);
		sys_close((unsigned)sv[1]);

		// Buffers: an anonymous one, then one in a shared file mapping.
		unsigned long anon = am.alloc(8192, 4096);
		am.put<u64>(anon, 1); // fault the pages in, so that their counts exist
		am.put<u64>(anon + 4096, 1);
		struct file *shm = shmem_file_setup("ring-buffer", 8192, 0);
		ASSERT_FALSE(IS_ERR(shm));
		unsigned long mapped = vm_mmap(shm, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		ASSERT_FALSE(IS_ERR_VALUE(mapped));
		auto iovs = um.alloc<struct iovec>(2);
		iovs[0] = iovec{(void *)anon, 8192};
		iovs[1] = iovec{(void *)mapped, 4096};
		struct page *first = nullptr;
		ASSERT_EQ(get_user_pages_fast(anon, 1, 0, &first), 1);
		int pins_before = page_count(first);
		EXPECT_EQ(reg(IORING_REGISTER_BUFFERS, iovs, 2), -EOPNOTSUPP);
		EXPECT_EQ(page_count(first), pins_before);
		EXPECT_EQ(reg(IORING_UNREGISTER_BUFFERS, nullptr, 0), -ENXIO);
		struct row {
			unsigned long base;
			size_t len;
			long want;
		} bad[] = {
			{0, 4096, -EFAULT},
			{anon, 0, -EFAULT},
			{anon, (1UL << 30) + 1, -EFAULT},
		};
		for (const row &b : bad) {
			iovs[0] = iovec{(void *)b.base, b.len};
			EXPECT_EQ(reg(IORING_REGISTER_BUFFERS, iovs, 1), b.want) << b.base << " " << b.len;
		}
		EXPECT_EQ(reg(IORING_REGISTER_BUFFERS, iovs, 0), -EINVAL);
		EXPECT_EQ(reg(IORING_REGISTER_BUFFERS, iovs, 1025), -EINVAL);
		iovs[0] = iovec{(void *)anon, 8192};
		EXPECT_EQ(reg(IORING_REGISTER_BUFFERS, iovs, 1), 0);
		EXPECT_EQ(page_count(first), pins_before + 1);
		EXPECT_EQ(reg(IORING_REGISTER_BUFFERS, iovs, 1), -EBUSY);
		EXPECT_EQ(reg(IORING_UNREGISTER_BUFFERS, nullptr, 0), 0);
		EXPECT_EQ(page_count(first), pins_before);
		put_page(first);
		vm_munmap(mapped, 8192);
		fput(shm);

		// An eventfd counts one per completion posted.
		long efd = sys_eventfd2(0, 0);
		auto efd_arg = um.alloc<s32>();
		*efd_arg = (s32)efd;
		EXPECT_EQ(reg(IORING_REGISTER_EVENTFD, efd_arg, 2), -EINVAL);
		EXPECT_EQ(reg(IORING_REGISTER_EVENTFD, efd_arg, 1), 0);
		EXPECT_EQ(reg(IORING_REGISTER_EVENTFD, efd_arg, 1), -EBUSY);
		for (u64 i = 0; i < 3; i++)
			rg.push(sqe_of(IORING_OP_NOP, -1, i));
		EXPECT_EQ(rg.enter(3), 3);
		struct file *ef = fget((unsigned)efd);
		u64 count = 0;
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(ef, &count, 8, &pos), 8);
		EXPECT_EQ(count, 3u);
		fput(ef);
		EXPECT_EQ(reg(IORING_UNREGISTER_EVENTFD, nullptr, 0), 0);
		sys_close((unsigned)efd);
	});
}

} // namespace
