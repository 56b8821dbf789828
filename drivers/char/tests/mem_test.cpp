// The memory devices: which minors open, what null, zero and full read, write and seek,
// /dev/zero's page-sized steps against signals and faulting buffers, splicing into
// /dev/null, and /dev/zero mapped private (anonymous memory) and shared (a shared-memory
// object that a second mapping of the same file does not see, while the object does).
#include <vector>

#include "chardev_fixture.h"

#include <ombri/kmsg_dump.h>
#include <ombri/mman.h>
#include <ombri/random.h>
#include <ombri/shmem_fs.h>
#include <ombri/splice.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mman.h>

extern "C" long sys_splice(int, loff_t *, int, loff_t *, size_t, unsigned int);

using chardev_test::nodes;
using chardev_test::run;
using cred_test::user_memory;

namespace {

constexpr dev_t mem(unsigned minor) { return MKDEV(1u, minor); }

} // namespace

TEST(MemDevices, EmptyMinorsGiveNoSuchDevice)
{
	run([](user_memory &) {
		nodes n;
		// No physical-memory, kernel-memory or port devices; the table ends at minor 11,
		// the kernel log.
		for (unsigned minor : {0u, 1u, 2u, 4u, 6u, 10u, 12u, 13u, 255u})
			EXPECT_EQ(n.open_error(mem(minor)), -ENXIO) << minor;
		for (unsigned minor : {3u, 5u, 7u})
			EXPECT_EQ(n.open_error(mem(minor)), 0) << minor;
		// The generator's devices are its files, opened for non-blocking reads too.
		for (auto [minor, fops] : {std::pair{8u, &random_fops}, {9u, &urandom_fops}}) {
			struct file *f = n.open(mem(minor));
			ASSERT_FALSE(IS_ERR(f)) << minor;
			EXPECT_EQ(f->f_op, fops) << minor;
			EXPECT_TRUE(f->f_mode & FMODE_NOWAIT) << minor;
			fput(f);
		}
		struct file *log = n.open(mem(11));
		ASSERT_FALSE(IS_ERR(log));
		EXPECT_EQ(log->f_op, &kmsg_fops);
		fput(log);
	});
}

TEST(MemDevices, NullZeroAndFullReadWriteAndSeek)
{
	run([](user_memory &) {
		nodes n;
		struct {
			unsigned minor;
			ssize_t read; // of 64 bytes
			ssize_t write; // of 10 bytes
		} const rows[] = {
			{3, 0, 10},
			{5, 64, 10},
			{7, 64, -ENOSPC},
		};
		for (auto &r : rows) {
			struct file *f = n.open(mem(r.minor));
			ASSERT_FALSE(IS_ERR(f)) << r.minor;
			std::string buf(64, 'x');
			loff_t pos = 0;
			EXPECT_EQ(kernel_read(f, buf.data(), buf.size(), &pos), r.read) << r.minor;
			if (r.read)
				EXPECT_EQ(buf, std::string(64, '\0')) << r.minor;
			pos = 0;
			EXPECT_EQ(kernel_write(f, "0123456789", 10, &pos), r.write) << r.minor;
			// Every seek leaves the position at 0 and answers 0.
			for (auto [off, whence] : {std::pair{100, SEEK_SET}, {5, SEEK_CUR}, {-1, SEEK_END}}) {
				f->f_pos = 77;
				EXPECT_EQ(vfs_llseek(f, off, whence), 0) << r.minor;
				EXPECT_EQ(f->f_pos, 0) << r.minor;
			}
			fput(f);
		}
	});
}

TEST(MemDevices, ZeroReadsInPageStepsUntilASignalOrAFault)
{
	run([](user_memory &) {
		nodes n;
		struct file *f = n.open(mem(5));
		ASSERT_FALSE(IS_ERR(f));
		constexpr unsigned long kUser = 0x20000000;
		constexpr size_t kBig = 10 * 1000 * 1000;
		std::vector<char> buf(kBig, 'x');
		host_user_window(kUser, buf.data(), buf.size());
		loff_t pos = 0;

		EXPECT_EQ(vfs_read(f, (char __user *)kUser, kBig, &pos), (ssize_t)kBig);
		EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(kBig, '\0'));

		// A signal pending: the first page is done, then the call ends with its count;
		// before any byte it would be a restart.
		std::fill(buf.begin(), buf.end(), 'x');
		set_thread_flag(TIF_SIGPENDING);
		EXPECT_EQ(vfs_read(f, (char __user *)kUser, kBig, &pos), 4096);
		clear_thread_flag(TIF_SIGPENDING);
		EXPECT_EQ(buf[4095], '\0');
		EXPECT_EQ(buf[4096], 'x');

		// A fault inside the second page: the bytes before it count; at the first byte,
		// -EFAULT.
		host_user_fault_from(kUser + 4096 + 100);
		EXPECT_EQ(vfs_read(f, (char __user *)kUser, 3 * 4096, &pos), 4096 + 100);
		host_user_fault_from(kUser);
		EXPECT_EQ(vfs_read(f, (char __user *)kUser, 3 * 4096, &pos), -EFAULT);
		host_user_fault_from(~0UL);
		fput(f);
	});
}

TEST(MemDevices, SpliceIntoNullDrainsThePipe)
{
	run([](user_memory &um) {
		nodes n;
		pipe_test::pipe_pair p(um);
		ASSERT_EQ(p.err, 0);
		struct file *f = n.open(mem(3));
		ASSERT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		ASSERT_GE(fd, 0);
		fd_install((unsigned)fd, f);
		ASSERT_EQ(p.write(std::string(5000, 'a')), 5000);
		EXPECT_EQ(sys_splice(p.fd[0], nullptr, fd, nullptr, 10000, 0), 5000);
		EXPECT_EQ(p.pipe()->nrbufs, 0u) << "every buffer was consumed";
		EXPECT_EQ(sys_close((unsigned)fd), 0);
	});
}

TEST(MemDevices, ZeroMappingsPrivateAnonymousSharedObject)
{
	run([](user_memory &) {
		tmpfs_test::tmpfs_up();
		nodes n;
		struct file *f = n.open(mem(5));
		ASSERT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		ASSERT_GE(fd, 0);
		fd_install((unsigned)fd, f);
		tmpfs_test::with_address_space([&](struct mm_struct *mm) {
			constexpr unsigned long kPriv = 0x10000000, kShared = 0x20000000, kShared2 = 0x30000000;
			auto map = [&](unsigned long at, unsigned long flags) {
				return ksys_mmap_pgoff(at, 8192, PROT_READ | PROT_WRITE, flags | MAP_FIXED, (unsigned long)fd, 0);
			};
			ASSERT_EQ(map(kPriv, MAP_PRIVATE), (long)kPriv);
			struct vm_area_struct *vma = find_vma(mm, kPriv);
			ASSERT_NE(vma, nullptr);
			EXPECT_TRUE(vma_is_anonymous(vma));
			EXPECT_EQ(tmpfs_test::user_read(kPriv, 4), std::string(4, '\0'));
			EXPECT_TRUE(tmpfs_test::user_write(kPriv, "priv"));
			EXPECT_EQ(tmpfs_test::user_read(kPriv, 4), "priv");

			ASSERT_EQ(map(kShared, MAP_SHARED), (long)kShared);
			vma = find_vma(mm, kShared);
			ASSERT_NE(vma, nullptr);
			EXPECT_EQ(vma->vm_ops, &shmem_vm_ops);
			ASSERT_NE(vma->vm_file, f) << "the mapping has an object of its own";
			EXPECT_TRUE(shmem_mapping(vma->vm_file->f_mapping));
			EXPECT_TRUE(tmpfs_test::user_write(kShared + 4096, "shared"));
			std::string back(6, '\0');
			loff_t pos = 4096;
			EXPECT_EQ(kernel_read(vma->vm_file, back.data(), 6, &pos), 6);
			EXPECT_EQ(back, "shared") << "the bytes live in the object";

			// Each shared mapping of /dev/zero is a new object.
			ASSERT_EQ(map(kShared2, MAP_SHARED), (long)kShared2);
			EXPECT_EQ(tmpfs_test::user_read(kShared2 + 4096, 6), std::string(6, '\0'));
		});
		EXPECT_EQ(sys_close((unsigned)fd), 0);
	});
}
