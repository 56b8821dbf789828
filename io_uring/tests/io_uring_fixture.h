// I/O rings in host tests: a process with descriptors, pipes, event files and an address
// space on the virtual clock; the rings mapped into that space as a program maps them, and
// a small driver that fills submission entries and reads completions through user memory.
#pragma once

#include "../../fs/tests/event_files_fixture.h"
#include "../../net/core/tests/net_fixture.h"
#include "../../kernel/time/tests/time_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <ombri/hrtimer.h>
#include <ombri/shmem_fs.h>
#include <ombri/io_uring.h>
#include <ombri/rcupdate.h>
#include <ombri/task_work.h>
#include <ombri/timekeeping.h>
#include <ombri/uio.h>
#include <uapi/ombri/io_uring.h>
#include <uapi/ombri/mman.h>

extern "C" {
long sys_io_uring_setup(u32 entries, struct io_uring_params *params);
long sys_io_uring_enter(unsigned int fd, u32 to_submit, u32 min_complete, u32 flags, const sigset_t *sig,
			size_t sigsz);
long sys_io_uring_register(unsigned int fd, unsigned int opcode, void *arg, unsigned int nr_args);
long sys_eventfd2(unsigned int count, int flags);
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff);
long sys_munmap(unsigned long addr, size_t len);
long sys_mprotect(unsigned long addr, size_t len, unsigned long prot);
long io_uring_requests_in_use(void);
}

namespace ring_test {

using cred_test::user_memory;
using namespace time_fixture;

inline void clock_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	jiffies_64 = INITIAL_JIFFIES;
	virt_cycles = 1000000;
	timekeeping_init();
	jiffies_clocksource_init();
	cs_boot_finish();
	clocksource_register_hz(&virt_counter, 62500000);
	hrtimers_init();
}

// Advances the virtual clock and runs the timers that came due.
inline void step_ms(int ms)
{
	for (int i = 0; i < ms * 10; i++) {
		advance_ns(NSEC_PER_MSEC / 10);
		hrtimer_run_queues();
	}
}

// Memory of the process's own address space (workers see it through the instance's
// address space, unlike the test's user window): handed out front to back.
struct anon_memory {
	static constexpr unsigned long BASE = 0x40000000;
	static constexpr unsigned long SIZE = 8UL << 20;
	unsigned long next = BASE;
	anon_memory() { EXPECT_EQ(tmpfs_test::map_anon(BASE, SIZE), (long)BASE); }
	unsigned long alloc(size_t len, size_t align = 16)
	{
		next = (next + align - 1) & ~(align - 1);
		unsigned long at = next;
		next += len;
		EXPECT_LE(next, BASE + SIZE);
		return at;
	}
	template <typename T> void put(unsigned long addr, const T &v) { EXPECT_EQ(copy_to_user((void *)addr, &v, sizeof(T)), 0UL); }
	template <typename T> T get(unsigned long addr)
	{
		T v{};
		EXPECT_EQ(copy_from_user(&v, (const void *)addr, sizeof(T)), 0UL);
		return v;
	}
	// An iovec array of one buffer of len bytes filled with fill; returns the array.
	unsigned long iovec_of(size_t len, unsigned char fill, unsigned long *buf_out = nullptr)
	{
		unsigned long buf = alloc(len);
		std::vector<unsigned char> bytes(len, fill);
		EXPECT_EQ(copy_to_user((void *)buf, bytes.data(), len), 0UL);
		unsigned long vec = alloc(sizeof(struct iovec));
		struct iovec iov = {(void *)buf, len};
		put(vec, iov);
		if (buf_out)
			*buf_out = buf;
		return vec;
	}
};

// Runs fn as a process on CPU 1 with the ring's start-up done once.
//
// Grace periods: this machine never leaves RCU's boot phase, so callbacks queued with
// call_rcu run only inside rcu_barrier. The instance's reference count switches to its
// shared form after a grace period when it is killed (by registration and by teardown), so
// a task on the same CPU runs barriers while the process lives.
inline void as_ring_process(std::function<void(user_memory &, anon_memory &)> fn)
{
	// The ring's own socket is a local one.
	net_test::machine_up();
	std::atomic<bool> stop{false};
	sim_task grace_periods;
	grace_periods.start(1, [&] {
		while (!stop.load()) {
			rcu_barrier();
			host_yield();
		}
	});
	event_files_test::run_with_event_files([&](user_memory &) {
		clock_up();
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(io_uring_init(), 0);
		}
		tmpfs_test::with_address_space([&](struct mm_struct *) {
			user_memory um;
			anon_memory am;
			fn(um, am);
		});
	});
	stop = true;
	EXPECT_TRUE(grace_periods.finish());
}

// Gives the host's CPUs to the workers until cond holds; false after a minute.
template <typename F> bool eventually(F cond)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		host_yield();
	}
	return true;
}

// One ring as a program drives it: set up, mapped, entries pushed and completions reaped.
struct ring {
	int fd = -1;
	long err = 0;
	struct io_uring_params p = {};
	unsigned long rings = 0, sqes = 0;
	unsigned long rings_len = 0, sqes_len = 0;

	ring(user_memory &um, u32 entries, u32 flags = 0)
	{
		auto up = um.alloc<struct io_uring_params>();
		up->flags = flags;
		err = sys_io_uring_setup(entries, up);
		if (err < 0)
			return;
		fd = (int)err;
		err = 0;
		p = *up;
		rings_len = p.sq_off.array + p.sq_entries * 4;
		sqes_len = p.sq_entries * sizeof(struct io_uring_sqe);
		rings = (unsigned long)ksys_mmap_pgoff(0, rings_len, PROT_READ | PROT_WRITE, MAP_SHARED, (unsigned)fd,
						       IORING_OFF_SQ_RING >> 12);
		sqes = (unsigned long)ksys_mmap_pgoff(0, sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED, (unsigned)fd,
						      IORING_OFF_SQES >> 12);
		EXPECT_FALSE(IS_ERR_VALUE(rings));
		EXPECT_FALSE(IS_ERR_VALUE(sqes));
	}
	~ring() { close(); }
	void close()
	{
		if (fd < 0)
			return;
		sys_munmap(rings, rings_len);
		sys_munmap(sqes, sqes_len);
		sys_close((unsigned)fd);
		fd = -1;
		// A process's last close runs the release on its way back to user space.
		task_work_run();
		flush_delayed_fput();
	}
	u32 word(u32 off) const
	{
		u32 v = 0;
		EXPECT_EQ(copy_from_user(&v, (const void *)(rings + off), 4), 0UL);
		return v;
	}
	void set_word(u32 off, u32 v) { EXPECT_EQ(copy_to_user((void *)(rings + off), &v, 4), 0UL); }
	// Writes sqe into the slot of the SQ tail, names it in the index array (or names
	// index, when given) and advances the tail.
	void push(const struct io_uring_sqe &sqe, long index = -1)
	{
		u32 tail = word(p.sq_off.tail);
		u32 slot = tail & (p.sq_entries - 1);
		EXPECT_EQ(copy_to_user((void *)(sqes + slot * 64UL), &sqe, sizeof(sqe)), 0UL);
		set_word(p.sq_off.array + slot * 4, index < 0 ? slot : (u32)index);
		set_word(p.sq_off.tail, tail + 1);
	}
	long enter(u32 to_submit, u32 min_complete = 0, u32 flags = 0)
	{
		return sys_io_uring_enter((unsigned)fd, to_submit, min_complete, flags, nullptr, 0);
	}
	u32 ready() const { return word(p.cq_off.tail) - word(p.cq_off.head); }
	// Every completion ready now, consumed.
	std::vector<struct io_uring_cqe> reap()
	{
		std::vector<struct io_uring_cqe> out;
		u32 head = word(p.cq_off.head), tail = word(p.cq_off.tail);
		for (; head != tail; head++) {
			struct io_uring_cqe cqe;
			unsigned long at = rings + p.cq_off.cqes + (head & (p.cq_entries - 1)) * 16UL;
			EXPECT_EQ(copy_from_user(&cqe, (const void *)at, 16), 0UL);
			out.push_back(cqe);
		}
		set_word(p.cq_off.head, head);
		return out;
	}
	// Waits until n completions are ready: a bound generous enough for a loaded machine,
	// so that a lost completion fails instead of hanging.
	bool wait_ready(u32 n)
	{
		return eventually([&] { return ready() >= n; });
	}
};

inline struct io_uring_sqe sqe_of(u8 opcode, int fd = -1, u64 user_data = 0)
{
	struct io_uring_sqe s = {};
	s.opcode = opcode;
	s.fd = fd;
	s.user_data = user_data;
	return s;
}

// A tmpfs file holding bytes, behind a descriptor of the process (the test keeps a
// reference of its own, so the file outlives the descriptor's close).
struct shm_fd {
	struct file *file = nullptr;
	int fd = -1;
	explicit shm_fd(const char *name, const std::string &bytes = std::string())
	{
		file = shmem_file_setup(name, 0, 0);
		EXPECT_FALSE(IS_ERR(file));
		loff_t pos = 0;
		if (!bytes.empty())
			EXPECT_EQ(kernel_write(file, bytes.data(), bytes.size(), &pos), (ssize_t)bytes.size());
		fd = get_unused_fd_flags(0);
		EXPECT_GE(fd, 0);
		get_file(file);
		fd_install((unsigned)fd, file);
	}
	~shm_fd()
	{
		sys_close((unsigned)fd);
		fput(file);
		flush_delayed_fput();
	}
	std::string read_back(size_t len, loff_t at = 0) const
	{
		std::string out(len, '\0');
		EXPECT_EQ(kernel_read(file, out.data(), len, &at), (ssize_t)len);
		return out;
	}
};

// An entry with a position, an address and a length: reads, writes, messages, timeouts.
inline struct io_uring_sqe rw_sqe(u8 op, int fd, u64 off, unsigned long addr, u32 len, u64 data, u8 flags = 0)
{
	struct io_uring_sqe s = sqe_of(op, fd, data);
	s.off = off;
	s.addr = addr;
	s.len = len;
	s.flags = flags;
	return s;
}

} // namespace ring_test
