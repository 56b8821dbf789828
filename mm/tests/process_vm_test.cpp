// Cross-process copies on the host: a target process (a task with an address space of its
// own) holds data; the caller, another process, reads and writes it with
// process_vm_readv/writev, its own iovecs in its own memory.
#include "tmpfs_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/completion.h>
#include <ombri/pid.h>
#include <uapi/ombri/uio.h>

using namespace tmpfs_test;

extern "C" {
long sys_process_vm_readv(pid_t, const struct iovec *, unsigned long, const struct iovec *, unsigned long,
			  unsigned long);
long sys_process_vm_writev(pid_t, const struct iovec *, unsigned long, const struct iovec *, unsigned long,
			   unsigned long);
}

namespace {

constexpr unsigned long kRemote = 0x20000000UL;  // the target's data
constexpr unsigned long kLocal = 0x30000000UL;   // the caller's buffer
constexpr unsigned long kVecs = 0x40000000UL;    // the caller's iovec arrays
constexpr unsigned long kRemotePages = 40;

char pattern(unsigned long i) { return (char)('a' + (i * 7 + i / 4096) % 26); }

// A target process: kRemotePages pages of pattern at kRemote, the last one unmapped, until
// the test lets it go.
struct target {
	sim_task task;
	struct completion ready, release;
	pid_t pid = 0;

	target()
	{
		init_completion(&ready);
		init_completion(&release);
		task.start(2, [this] {
			with_address_space([this](struct mm_struct *) {
				ASSERT_EQ(map_anon(kRemote, kRemotePages * kPg), (long)kRemote);
				std::string data(kRemotePages * kPg, '\0');
				for (unsigned long i = 0; i < data.size(); i++)
					data[i] = pattern(i);
				ASSERT_TRUE(user_write(kRemote, data));
				ASSERT_EQ(vm_munmap(kRemote + (kRemotePages - 1) * kPg, kPg), 0);
				pid = task_pid_vnr(current);
				complete(&ready);
				wait_for_completion(&release);
			});
		});
		wait_for_completion(&ready);
	}
	~target()
	{
		complete(&release);
		EXPECT_TRUE(task.finish());
	}
};

// The caller's side: one local and one remote segment written to its own memory.
const struct iovec *vecs(unsigned long local_len, unsigned long remote, unsigned long remote_len)
{
	struct iovec v[2] = {{(void *)kLocal, local_len}, {(void *)remote, remote_len}};
	EXPECT_TRUE(user_write(kVecs, std::string((const char *)v, sizeof(v))));
	return (const struct iovec *)kVecs;
}
const struct iovec *local_vec() { return (const struct iovec *)kVecs; }
const struct iovec *remote_vec() { return (const struct iovec *)(kVecs + sizeof(struct iovec)); }

std::string expected(unsigned long offset, unsigned long len)
{
	std::string s(len, '\0');
	for (unsigned long i = 0; i < len; i++)
		s[i] = pattern(offset + i);
	return s;
}

// Runs fn as the caller process beside a target, both tasks.
template <typename Fn> void beside_a_target(Fn fn)
{
	run_in_task([&] {
		tmpfs_up();
		target t;
		with_address_space([&](struct mm_struct *) { fn(t); });
	});
}

TEST(ProcessVm, ReadsAndWritesAnotherProcess)
{
	beside_a_target([](target &t) {
		ASSERT_EQ(map_anon(kLocal, kRemotePages * kPg), (long)kLocal);
		ASSERT_EQ(map_anon(kVecs, kPg), (long)kVecs);
		constexpr unsigned long last = kRemotePages - 1;  // the unmapped page
		struct {
			unsigned long offset, len;
			long want;
		} reads[] = {
			{4090, 10, 10},			      // across a page boundary
			{0, kPg, 4096},
			{0, 16 * kPg, 16 * 4096},	      // the pointers fit on the stack
			{5, 17 * kPg, 17 * 4096},	      // one page more: an allocated array
			{(last - 1) * kPg + 100, 2 * kPg, 4096 - 100}, // the second page is unmapped
			{last * kPg, 10, -EFAULT},
		};
		for (auto &c : reads) {
			ASSERT_TRUE(user_write(kLocal, std::string(c.len, '\0')));
			EXPECT_EQ(sys_process_vm_readv(t.pid, local_vec(), 1, vecs(c.len, kRemote + c.offset, c.len) + 1,
						       1, 0),
				  c.want)
				<< c.offset << " " << c.len;
			if (c.want > 0)
				EXPECT_EQ(user_read(kLocal, (size_t)c.want), expected(c.offset, (size_t)c.want))
					<< c.offset << " " << c.len;
		}

		// A write lands in the target; reading it back shows it.
		ASSERT_TRUE(user_write(kLocal, "written"));
		EXPECT_EQ(sys_process_vm_writev(t.pid, local_vec(), 1, vecs(7, kRemote + 8190, 7) + 1, 1, 0), 7);
		ASSERT_TRUE(user_write(kLocal, std::string(7, '\0')));
		EXPECT_EQ(sys_process_vm_readv(t.pid, local_vec(), 1, vecs(7, kRemote + 8190, 7) + 1, 1, 0), 7);
		EXPECT_EQ(user_read(kLocal, 7), "written");

		struct {
			pid_t pid;
			unsigned long liovcnt, riovcnt, flags;
			long want;
		} refused[] = {
			{t.pid, 1, 1, 1, -EINVAL},
			{t.pid, 0, 1, 0, 0},	 // nothing to copy into
			{t.pid, 1, 0, 0, 0},	 // nothing to copy from
			{99999, 1, 1, 0, -ESRCH},
			{t.pid, 1025, 1, 0, -EINVAL},
		};
		for (auto &c : refused)
			EXPECT_EQ(sys_process_vm_readv(c.pid, local_vec(), c.liovcnt, vecs(10, kRemote, 10) + 1, c.riovcnt,
						       c.flags),
				  c.want)
				<< c.pid << " " << c.liovcnt << " " << c.riovcnt << " " << c.flags;
		// The caller's own buffer unmapped: nothing is copied.
		struct iovec bad[2] = {{(void *)(kLocal + kRemotePages * kPg), 10}, {(void *)kRemote, 10}};
		ASSERT_TRUE(user_write(kVecs, std::string((const char *)bad, sizeof(bad))));
		EXPECT_EQ(sys_process_vm_readv(t.pid, local_vec(), 1, remote_vec(), 1, 0), -EFAULT);
	});
}

TEST(ProcessVm, AnotherUserMayNotTouchTheTarget)
{
	beside_a_target([](target &t) {
		ASSERT_EQ(map_anon(kLocal, kPg), (long)kLocal);
		ASSERT_EQ(map_anon(kVecs, kPg), (long)kVecs);
		const struct iovec *v = vecs(10, kRemote, 10);
		cred_test::boot_once();
		cred_test::become(1000, 1000);
		EXPECT_EQ(sys_process_vm_readv(t.pid, v, 1, v + 1, 1, 0), -EPERM);
		EXPECT_EQ(sys_process_vm_writev(t.pid, v, 1, v + 1, 1, 0), -EPERM);
		EXPECT_EQ(user_read(kLocal, 10), std::string(10, '\0'));
		// One's own memory is always one's own.
		EXPECT_EQ(sys_process_vm_readv(task_pid_vnr(current), v, 1, v, 1, 0), 10);
	});
}

TEST(GupFast, HalfPresentRangeGetsEveryPage)
{
	in_process([](struct mm_struct *mm) {
		constexpr int n = 8;
		ASSERT_EQ(map_anon(kLocal, n * kPg), (long)kLocal);
		for (int i = 0; i < n / 2; i++)
			ASSERT_TRUE(user_write(kLocal + i * kPg, "present" + std::to_string(i)));
		// The lockless walk alone stops at the first missing page.
		struct page *pages[n] = {};
		EXPECT_EQ(__get_user_pages_fast(kLocal, n, 1, pages), n / 2);
		for (int i = 0; i < n / 2; i++)
			put_page(pages[i]);
		// The whole call gets the rest through faults.
		EXPECT_EQ(get_user_pages_fast(kLocal, n, FOLL_WRITE, pages), n);
		for (int i = 0; i < n; i++) {
			ASSERT_NE(pages[i], nullptr);
			struct page *again;
			ASSERT_EQ(get_user_pages_unlocked(kLocal + i * kPg, 1, &again, 0), 1);
			EXPECT_EQ(again, pages[i]) << i;
			put_page(again);
			if (i < n / 2)
				EXPECT_EQ(std::string((const char *)page_address(pages[i]), 8), "present" + std::to_string(i));
			put_page(pages[i]);
		}
		struct {
			unsigned long start;
			int nr;
			unsigned int flags;
			int want;
		} cases[] = {
			{kLocal, 0, 0, 0},
			{kLocal, -1, 0, 0},
			{kLocal, 1, FOLL_GET, -EINVAL},
			{kLocal, 1, FOLL_DUMP, -EINVAL},
			{(1UL << 39) - kPg, 2, 0, -EFAULT},     // past the user address space
			{kLocal + n * kPg, 1, 0, -EFAULT},	// nothing mapped
		};
		for (auto &c : cases) {
			struct page *p[2];
			EXPECT_EQ(get_user_pages_fast(c.start, c.nr, c.flags, p), c.want) << std::hex << c.start;
		}
		// A read-only area: a read pins, a write does not.
		ASSERT_EQ(map_anon(kVecs, kPg, MAP_PRIVATE, PROT_READ), (long)kVecs);
		struct page *p;
		EXPECT_EQ(get_user_pages_fast(kVecs, 1, FOLL_WRITE, &p), -EFAULT);
		ASSERT_EQ(get_user_pages_fast(kVecs, 1, 0, &p), 1);
		put_page(p);
		(void)mm;
	});
}

} // namespace
