// I/O vector iterators over user vectors, on the host port's simulated user window: a
// fault ends a copy at the exact byte, full copies fail whole, and the vector check of the
// read and write calls (limits, lengths, the total's cap, the 32-bit form).
#include <gtest/gtest.h>
#include <vector>

#include "../../mm/tests/page_alloc_fixture.h"
#include <ombri/uaccess.h>
#include <ombri/uio.h>

using namespace page_alloc_test;

namespace {

constexpr unsigned long BASE = 0x100000;

class IovUser : public slab_boot {
protected:
	alignas(4096) static inline unsigned char mem[5 * 4096];
	void SetUp() override
	{
		slab_boot::SetUp();
		memset(mem, 0x5a, sizeof(mem));
		host_user_window(BASE, mem, sizeof(mem));
	}
	void TearDown() override
	{
		current->thread_info.addr_limit = USER_DS;
		slab_boot::TearDown();
	}
	static void *user(unsigned long off) { return (void *)(BASE + off); }
	// Vector elements written into user memory at off.
	template <typename V> void put_vec(unsigned long off, const std::vector<V> &v)
	{
		memcpy(mem + off, v.data(), v.size() * sizeof(V));
	}
};

TEST_F(IovUser, FaultEndsTheCopyAtTheByte)
{
	struct iovec iov = { user(4096 - 30), 100 };
	struct iov_iter it;
	iov_iter_init(&it, READ, &iov, 1, 100);
	EXPECT_EQ((unsigned)ITER_IOVEC, iov_iter_type(&it));
	host_user_fault_from(BASE + 4096); // the vector's second page faults
	std::vector<u8> src(100, 0xc3);
	EXPECT_EQ(30u, _copy_to_iter(src.data(), 100, &it));
	EXPECT_EQ(70u, it.count) << "down by exactly what was copied";
	EXPECT_EQ(30u, it.iov_offset);
	EXPECT_EQ(0xc3, mem[4095]);
	EXPECT_EQ(0x5a, mem[4096]);

	iov_iter_init(&it, WRITE, &iov, 1, 100);
	std::vector<u8> out(100);
	EXPECT_FALSE(_copy_from_iter_full(out.data(), 100, &it));
	EXPECT_EQ(100u, it.count) << "a fault leaves a full copy undone";
	EXPECT_EQ(-EFAULT, iov_iter_fault_in_readable(&it, 100));
	EXPECT_EQ(0, iov_iter_fault_in_readable(&it, 30));
	EXPECT_EQ(30u, _copy_from_iter_nocache(out.data(), 100, &it)) << "the nocache form checks too";
	host_user_fault_from(~0UL);
	size_t start;
	struct page *pg;
	// User pages are pinned from the task's address space; this task has none.
	EXPECT_EQ(-EFAULT, iov_iter_get_pages(&it, &pg, 10, 1, &start));
}

TEST_F(IovUser, ZeroAndAtomicCopyIntoAPage)
{
	struct iovec iov[2] = { { user(100), 10 }, { user(4096 - 5), 20 } };
	struct iov_iter it;
	iov_iter_init(&it, READ, iov, 2, 30);
	host_user_fault_from(BASE + 4096);
	EXPECT_EQ(15u, iov_iter_zero(30, &it)) << "up to the fault in the second segment";
	EXPECT_EQ(15u, it.count);
	EXPECT_EQ(0, mem[109]);
	EXPECT_EQ(0x5a, mem[110]);
	EXPECT_EQ(0, mem[4095]);
	host_user_fault_from(~0UL);

	// The atomic copy into a page leaves the iterator where it was.
	struct page *pg = alloc_page(GFP_KERNEL);
	u8 *dst = (u8 *)page_address(pg);
	memset(dst, 0, 4096);
	memset(mem + 100, 0x11, 10);
	iov_iter_init(&it, WRITE, iov, 2, 30);
	EXPECT_EQ(30u, iov_iter_copy_from_user_atomic(pg, &it, 4066, 30));
	EXPECT_EQ(30u, it.count);
	EXPECT_EQ(&iov[0], it.iov);
	EXPECT_EQ(0x11, dst[4066]);
	EXPECT_EQ(0x5a, dst[4066 + 29]);
	testing::internal::CaptureStderr();
	EXPECT_EQ(0u, iov_iter_copy_from_user_atomic(pg, &it, 4067, 30)) << "one byte past the page";
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
	struct iov_iter sink;
	iov_iter_discard(&sink, READ, 10);
	testing::internal::CaptureStderr();
	EXPECT_EQ(0u, iov_iter_copy_from_user_atomic(pg, &sink, 0, 10));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));

	// copy_page_from_iter advances, as the plain copies do.
	EXPECT_EQ(30u, copy_page_from_iter(pg, 0, 30, &it));
	EXPECT_EQ(0u, it.count);
	EXPECT_EQ(0x11, dst[0]);
	__free_page(pg);
}

TEST_F(IovUser, KernelLimitGivesAKernelVector)
{
	char buf[8];
	struct iovec iov = { buf, 8 };
	struct iov_iter it;
	current->thread_info.addr_limit = KERNEL_DS;
	iov_iter_init(&it, READ, &iov, 1, 8);
	EXPECT_EQ((unsigned)ITER_KVEC, iov_iter_type(&it));
	EXPECT_EQ(8u, _copy_to_iter("abcdefgh", 8, &it));
	EXPECT_EQ('h', buf[7]);
}

TEST_F(IovUser, SingleRange)
{
	struct iovec iov;
	struct iov_iter it;
	ASSERT_EQ(0, import_single_range(WRITE, user(0), 3UL << 30, &iov, &it));
	EXPECT_EQ(0x7FFFF000u, it.count);
	EXPECT_EQ(0x7FFFF000u, iov.iov_len);
	ASSERT_EQ(0, import_single_range(WRITE, user(0), 0x7FFFF000, &iov, &it));
	EXPECT_EQ(0x7FFFF000u, it.count);
	ASSERT_EQ(0, import_single_range(WRITE, user(0), 0x7FFFEFFF, &iov, &it));
	EXPECT_EQ(0x7FFFEFFFu, it.count);
	EXPECT_EQ(-EFAULT, import_single_range(WRITE, (void *)(USER_DS - 10), 100, &iov, &it));
}

TEST_F(IovUser, VectorCheck)
{
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	struct iov_iter it;
	put_vec<struct iovec>(0, { { user(100), 10 }, { user(200), 20 } });
	EXPECT_EQ(30, import_iovec(READ, (const struct iovec *)user(0), 2, UIO_FASTIOV, &iov, &it));
	EXPECT_EQ(nullptr, iov) << "the caller's fast array was used";
	EXPECT_EQ(30u, it.count);
	EXPECT_EQ(2u, it.nr_segs);

	// More than the fast slots: a fresh array the caller frees.
	std::vector<struct iovec> nine(9, { user(0), 1 });
	put_vec(0, nine);
	iov = fast;
	EXPECT_EQ(9, import_iovec(WRITE, (const struct iovec *)user(0), 9, UIO_FASTIOV, &iov, &it));
	ASSERT_NE(nullptr, iov);
	EXPECT_NE(fast, iov);
	kfree(iov);

	iov = fast;
	EXPECT_EQ(-EINVAL, import_iovec(READ, (const struct iovec *)user(0), 1025, UIO_FASTIOV, &iov, &it));
	EXPECT_EQ(nullptr, iov);
	std::vector<struct iovec> most(1024, { user(0), 1 });
	put_vec(0, most);
	iov = fast;
	EXPECT_EQ(1024, import_iovec(READ, (const struct iovec *)user(0), 1024, UIO_FASTIOV, &iov, &it))
		<< "UIO_MAXIOV itself is allowed";
	kfree(iov);

	put_vec<struct iovec>(0, { { user(100), 10 }, { user(200), (unsigned long)-5 } });
	iov = fast;
	EXPECT_EQ(-EINVAL, import_iovec(READ, (const struct iovec *)user(0), 2, UIO_FASTIOV, &iov, &it));
	put_vec<struct iovec>(0, { { (void *)(USER_DS - 4), 10 } });
	iov = fast;
	EXPECT_EQ(-EFAULT, import_iovec(READ, (const struct iovec *)user(0), 1, UIO_FASTIOV, &iov, &it));
	EXPECT_EQ(-EFAULT, import_iovec(READ, (const struct iovec *)(USER_DS - 4), 1, UIO_FASTIOV, &iov, &it))
		<< "the vector itself unreadable";

	// The total is cut at MAX_RW_COUNT, the element that crosses it shortened.
	put_vec<struct iovec>(0, { { user(0), 0x40000000 }, { user(0), 0x40000000 }, { user(0), 5 } });
	iov = fast;
	EXPECT_EQ(0x7FFFF000, import_iovec(READ, (const struct iovec *)user(0), 3, UIO_FASTIOV, &iov, &it));
	EXPECT_EQ(0x3FFFF000u, fast[1].iov_len);
	EXPECT_EQ(0u, fast[2].iov_len);

	// 32-bit elements: 8 bytes each, signed lengths.
	put_vec<struct compat_iovec>(0, { { (u32)(BASE + 100), 10 }, { (u32)(BASE + 300), 7 } });
	iov = fast;
	EXPECT_EQ(17, compat_import_iovec(WRITE, (const struct compat_iovec *)user(0), 2, UIO_FASTIOV, &iov, &it));
	EXPECT_EQ(user(300), fast[1].iov_base);
	put_vec<struct compat_iovec>(0, { { (u32)(BASE + 100), 0x80000000u } });
	iov = fast;
	EXPECT_EQ(-EINVAL, compat_import_iovec(WRITE, (const struct compat_iovec *)user(0), 1, UIO_FASTIOV, &iov, &it));
}

} // namespace
