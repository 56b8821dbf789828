// Memory files on the host: memfd_create's names and flags through the system call with the
// name in user memory, the seals through memfd_fcntl as fcntl will call it, and what the
// seals forbid of writes, size changes and mappings in a real address space; mappings of a
// memory file share its pages.
#include "tmpfs_fixture.h"
#include "../../fs/tests/file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/fdtable.h>
#include <ombri/memfd.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/memfd.h>

using namespace tmpfs_test;
using file_test::own_files;

extern "C" {
long sys_memfd_create(const char *, unsigned int);
long compat_sys_memfd_create(const char *, unsigned int);
long sys_ftruncate(unsigned int, unsigned long);
}

namespace {

constexpr unsigned long kAddr = 0x10000000UL;

// A memory file made through the system call, and its open file.
struct memfd {
	long fd;
	struct file *f = nullptr;
	memfd(cred_test::user_memory &um, unsigned int flags, const char *name = "test")
		: fd(sys_memfd_create(um.str(name), flags))
	{
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			f = fget((unsigned int)fd);
	}
	~memfd()
	{
		if (f)
			fput(f);
	}
	long seals() { return memfd_fcntl(f, F_GET_SEALS, 0); }
	long add(unsigned long seals) { return memfd_fcntl(f, F_ADD_SEALS, seals); }
	ssize_t write(loff_t pos, const std::string &data) { return kernel_write(f, data.data(), data.size(), &pos); }
	std::string read(loff_t pos, size_t len)
	{
		std::string s(len, '\0');
		ssize_t n = kernel_read(f, s.data(), len, &pos);
		s.resize(n < 0 ? 0 : (size_t)n);
		return s;
	}
};

long map(struct file *file, unsigned long len, unsigned long prot, unsigned long flags, unsigned long addr = kAddr)
{
	return (long)vm_mmap_pages(file, addr, len, prot, flags | MAP_FIXED, 0);
}

TEST(Memfd, NamesAndFlags)
{
	run_in_task([] {
		tmpfs_up();
		std::string longest(249, 'n');
		std::string too_long(250, 'n');
		struct {
			std::string name;
			unsigned int flags;
			long want;  // 0: a descriptor
		} cases[] = {
			{longest, 0, 0},
			{too_long, 0, -EINVAL},
			{"", 0, 0},
			{"x", MFD_CLOEXEC | MFD_ALLOW_SEALING, 0},
			{"x", 8, -EINVAL},
			{"x", 1u << 26, -EINVAL},
			{"x", MFD_HUGETLB, -ENOSYS},
			{"x", MFD_HUGETLB | (21u << 26), -ENOSYS},
			{"x", MFD_HUGETLB | 8, -EINVAL},
		};
		for (auto &c : cases) {
			own_files t;
			cred_test::user_memory um;
			long fd = sys_memfd_create(um.str(c.name.c_str()), c.flags);
			if (c.want) {
				EXPECT_EQ(fd, c.want) << c.name.size() << " " << std::hex << c.flags;
				// A refused call leaves no descriptor behind: the next one gets 0.
				long next = sys_memfd_create(um.str("next"), 0);
				EXPECT_EQ(next, 0);
				continue;
			}
			ASSERT_EQ(fd, 0) << c.name.size();
			struct file *f = fget((unsigned int)fd);
			ASSERT_NE(f, nullptr);
			EXPECT_EQ(std::string((const char *)f->f_path.dentry->d_name.name), "memfd:" + c.name);
			EXPECT_TRUE(shmem_mapping(f->f_mapping));
			EXPECT_EQ(i_size_read(file_inode(f)), 0);
			EXPECT_EQ(file_inode(f)->i_nlink, 0u);
			EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE),
				  (fmode_t)(FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE));
			EXPECT_TRUE(f->f_flags & O_LARGEFILE);
			EXPECT_EQ(test_bit(0, files_fdtable(current->files)->close_on_exec), !!(c.flags & MFD_CLOEXEC));
			EXPECT_EQ(memfd_fcntl(f, F_GET_SEALS, 0), (c.flags & MFD_ALLOW_SEALING) ? 0 : F_SEAL_SEAL);
			fput(f);
		}
	});
}

TEST(Memfd, NameFaults)
{
	run_in_task([] {
		tmpfs_up();
		own_files t;
		cred_test::user_memory um;
		EXPECT_EQ(sys_memfd_create(um.end<char>(), 0), -EFAULT);
		// A name running into the end of user memory has no terminator to find.
		char *tail = um.end<char>() - 3;
		ASSERT_EQ(copy_to_user(tail, "abc", 3), 0ul);
		EXPECT_EQ(sys_memfd_create(tail, 0), -EFAULT);
		// The 32-bit entry takes the same arguments.
		EXPECT_EQ(compat_sys_memfd_create(um.str("c"), MFD_ALLOW_SEALING), 0);
		EXPECT_EQ(compat_sys_memfd_create(um.str("c"), 8), -EINVAL);
	});
}

TEST(Memfd, SealsAndWhatTheyForbid)
{
	run_in_task([] {
		tmpfs_up();
		own_files t;
		cred_test::user_memory um;
		{
			memfd sealed(um, 0);
			EXPECT_EQ(sealed.seals(), F_SEAL_SEAL);
			EXPECT_EQ(sealed.add(F_SEAL_GROW), -EPERM);
		}
		memfd m(um, MFD_ALLOW_SEALING);
		ASSERT_EQ(m.write(0, std::string(2 * kPg, 'a')), (ssize_t)(2 * kPg));
		struct {
			unsigned int cmd;
			unsigned long arg;
			long want;
		} refused[] = {
			{F_ADD_SEALS, 0x20, -EINVAL},
			{F_ADD_SEALS, 1UL << 32, -EINVAL},
			{F_ADD_SEALS, (1UL << 32) | F_SEAL_GROW, -EINVAL},
			{1035, 0, -EINVAL},
			{1032, 0, -EINVAL},
		};
		for (auto &c : refused)
			EXPECT_EQ(memfd_fcntl(m.f, c.cmd, c.arg), c.want) << c.cmd << " " << c.arg;
		EXPECT_EQ(m.seals(), 0);

		// Sealing takes rights from every holder: a read-only open may not.
		m.f->f_mode &= ~FMODE_WRITE;
		EXPECT_EQ(m.add(F_SEAL_GROW), -EPERM);
		m.f->f_mode |= FMODE_WRITE;

		ASSERT_EQ(m.add(F_SEAL_SHRINK | F_SEAL_GROW), 0);
		EXPECT_EQ(m.seals(), F_SEAL_SHRINK | F_SEAL_GROW);
		EXPECT_EQ(sys_ftruncate((unsigned)m.fd, 3 * kPg), -EPERM);
		EXPECT_EQ(sys_ftruncate((unsigned)m.fd, kPg), -EPERM);
		EXPECT_EQ(sys_ftruncate((unsigned)m.fd, 2 * kPg), 0);
		// A write may fill the file up to its size, never past it.
		EXPECT_EQ(m.write(2 * kPg, "x"), -EPERM);
		EXPECT_EQ(m.write(2 * kPg - 1, "xy"), 1);
		EXPECT_EQ(i_size_read(file_inode(m.f)), (loff_t)(2 * kPg));
		EXPECT_EQ(vfs_fallocate(m.f, 0, 0, 3 * kPg), -EPERM);
		EXPECT_EQ(m.write(2 * kPg - 2, "xy"), 2);

		ASSERT_EQ(m.add(F_SEAL_WRITE), 0);
		EXPECT_EQ(m.write(0, "z"), -EPERM);
		EXPECT_EQ(vfs_fallocate(m.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kPg), -EPERM);
		EXPECT_EQ(m.read(2 * kPg - 3, 3), "axy");

		ASSERT_EQ(m.add(F_SEAL_SEAL), 0);
		EXPECT_EQ(m.add(0), -EPERM);
		EXPECT_EQ(m.add(F_SEAL_FUTURE_WRITE), -EPERM);
		EXPECT_EQ(m.seals(), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);

		// Other files have no seals.
		file_test::pseudo_files other;
		static const struct file_operations no_ops = {};
		struct file *plain = other.open(&no_ops);
		EXPECT_EQ(memfd_fcntl(plain, F_GET_SEALS, 0), -EINVAL);
		EXPECT_EQ(memfd_fcntl(plain, F_ADD_SEALS, F_SEAL_GROW), -EINVAL);
		fput(plain);
	});
}

TEST(Memfd, SharedMappingsShareThePagesAndSealsKeepWritersOut)
{
	run_in_task([] {
		tmpfs_up();
		own_files t;
		cred_test::user_memory um;
		memfd m(um, MFD_ALLOW_SEALING);
		memfd fw(um, MFD_ALLOW_SEALING);
		ASSERT_EQ(sys_ftruncate((unsigned)m.fd, 3 * kPg), 0);
		ASSERT_EQ(sys_ftruncate((unsigned)fw.fd, kPg), 0);
		with_address_space([&](struct mm_struct *mm) {
			// Writes through a shared mapping are the file's contents.
			ASSERT_EQ(map(m.f, 3 * kPg, PROT_READ | PROT_WRITE, MAP_SHARED), (long)kAddr);
			EXPECT_TRUE(user_write(kAddr + 2 * kPg + 5, "shared"));
			EXPECT_EQ(m.read(2 * kPg + 5, 6), "shared");
			EXPECT_EQ(m.f->f_mapping->nrpages, 1ul);

			// A writable shared mapping keeps F_SEAL_WRITE out.
			EXPECT_EQ(m.add(F_SEAL_WRITE), -EBUSY);
			EXPECT_EQ(m.seals(), 0);

			// A private mapping's writes stay its own.
			ASSERT_EQ(map(m.f, kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE, kAddr + 8 * kPg), (long)(kAddr + 8 * kPg));
			EXPECT_TRUE(user_write(kAddr + 8 * kPg, "private"));
			EXPECT_EQ(m.read(0, 7), std::string(7, '\0'));

			// A shrunk file: the mapping's page past the new end is gone, and touching it
			// fails as the bus error would.
			ASSERT_EQ(sys_ftruncate((unsigned)m.fd, kPg), 0);
			bool ok = true;
			user_read(kAddr + 2 * kPg, 1, &ok);
			EXPECT_FALSE(ok);
			EXPECT_EQ(user_read(kAddr, 1, &ok), std::string(1, '\0'));
			EXPECT_TRUE(ok);

			EXPECT_EQ(vm_munmap(kAddr, 3 * kPg), 0);
			ASSERT_EQ(m.add(F_SEAL_WRITE), 0);
			EXPECT_EQ(map(m.f, kPg, PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
			EXPECT_EQ(map(m.f, kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE), (long)kAddr);
			EXPECT_EQ(vm_munmap(kAddr, kPg), 0);

			// After F_SEAL_FUTURE_WRITE: no new writable shared mapping, no read-only one
			// made writable later; a private one still works.
			ASSERT_EQ(map(fw.f, kPg, PROT_READ | PROT_WRITE, MAP_SHARED), (long)kAddr);
			ASSERT_EQ(fw.add(F_SEAL_FUTURE_WRITE), 0);
			EXPECT_TRUE(user_write(kAddr, "before"));
			EXPECT_EQ(fw.write(0, "z"), -EPERM);
			EXPECT_EQ(map(fw.f, kPg, PROT_READ | PROT_WRITE, MAP_SHARED, kAddr + 4 * kPg), -EPERM);
			ASSERT_EQ(map(fw.f, kPg, PROT_READ, MAP_SHARED, kAddr + 4 * kPg), (long)(kAddr + 4 * kPg));
			EXPECT_EQ(do_mprotect(kAddr + 4 * kPg, kPg, PROT_READ | PROT_WRITE), -EACCES);
			EXPECT_EQ(user_read(kAddr + 4 * kPg, 6), "before");
			ASSERT_EQ(map(fw.f, kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE, kAddr + 6 * kPg),
				  (long)(kAddr + 6 * kPg));
			EXPECT_TRUE(user_write(kAddr + 6 * kPg, "mine"));
			EXPECT_EQ(fw.read(0, 6), "before");
			(void)mm;
		});
	});
}

TEST(Memfd, WriteSealWaitsForPinnedPagesThenRefuses)
{
	run_in_task(tmpfs_up);
	sim_task task;
	task.start(1, [] {
		own_files t;
		cred_test::user_memory um;
		memfd m(um, MFD_ALLOW_SEALING);
		ASSERT_EQ(m.write(0, std::string(2 * kPg, 'p')), (ssize_t)(2 * kPg));
		// A reference beyond the cache's, as a pin for I/O holds.
		struct page *pinned = find_get_page(m.f->f_mapping, 1);
		ASSERT_NE(pinned, nullptr);
		EXPECT_EQ(m.add(F_SEAL_WRITE), -EBUSY);
		EXPECT_EQ(m.seals(), 0);
		// The refusal gave writable mappings back.
		EXPECT_EQ(atomic_read(&m.f->f_mapping->i_mmap_writable), 0);
		EXPECT_FALSE(mapping_tagged(m.f->f_mapping, PAGECACHE_TAG_TOWRITE));
		put_page(pinned);
		EXPECT_EQ(m.add(F_SEAL_WRITE), 0);
		EXPECT_LT(atomic_read(&m.f->f_mapping->i_mmap_writable), 0);
	});
	ASSERT_TRUE(task.finish_ticking());
}

} // namespace
