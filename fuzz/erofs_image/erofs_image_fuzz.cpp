// An EROFS volume on a RAM disk, mounted read-only and walked as a user would: every
// directory listed, every listed name looked up, every file read with read-ahead windows
// of 1 and 16 pages, every attribute listed and read, every link read, then unmounted.
// The first input byte chooses the form: bit 0 clear, the rest is the volume itself;
// set, the second byte picks a seed volume and the rest is (offset low, offset high,
// byte) triples written over it, so that the search keeps the seeds' valid structure.
// Whatever the volume holds, every answer is a success or one of the reader's errors, and
// the slabs and pages the walk took come back.
#include <chrono>
#include <cstring>

#include "../../fs/erofs/tests/erofs_fixture.h"
#include "bdev_settle.h"
#include "fuzz_kernel.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/namei.h>
#include <ombri/posix_acl.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>
#include <asm/pgtable-prot.h>

using namespace erofs_test;

namespace {

constexpr size_t kImage = 1024 * 1024;
constexpr size_t kMaxInput = 65536;
ramdisk *disk;
std::vector<std::vector<uint8_t>> seeds;

bool allowed(long e)
{
	switch (e) {
	case -EINVAL:
	case -EUCLEAN:
	case -EOPNOTSUPP:
	case -EIO:
	case -ENOMEM:
	case -ENODATA:
	case -ERANGE:
	case -ENOENT:
	case -ENAMETOOLONG:
		return true;
	default:
		return false;
	}
}

struct walker {
	mount_of &m;
	int budget = 2000; // inodes visited per input: a directory may name its own parent
	void read_file(struct dentry *d)
	{
		struct path p = {m.mnt, d};
		for (unsigned ra : {1u, 16u}) {
			struct file *f = dentry_open(&p, O_RDONLY, current_cred());
			if (IS_ERR(f)) {
				FUZZ_CHECK_MSG(allowed(PTR_ERR(f)), "open returned %ld", PTR_ERR(f));
				return;
			}
			f->f_ra.ra_pages = ra;
			static char buf[65536];
			loff_t pos = 0;
			for (int i = 0; i < 4; i++) {
				ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
				FUZZ_CHECK_MSG(n >= 0 || allowed(n), "read returned %zd", n);
				if (n <= 0)
					break;
			}
			fput(f);
		}
	}
	void xattrs(struct dentry *d)
	{
		static char names[65536], value[65536];
		ssize_t n = erofs_listxattr(d, names, sizeof(names));
		FUZZ_CHECK_MSG(n >= 0 || allowed(n), "listxattr returned %zd", n);
		FUZZ_CHECK(n <= (ssize_t)sizeof(names));
		for (ssize_t i = 0; i < n; i += (ssize_t)strnlen(names + i, (size_t)(n - i)) + 1) {
			ssize_t v = __vfs_getxattr(d, d->d_inode, names + i, value, sizeof(value), 0);
			FUZZ_CHECK_MSG(v >= 0 || allowed(v) || v == -EOPNOTSUPP, "getxattr returned %zd", v);
		}
		for (int type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
			struct posix_acl *acl = erofs_get_acl(d->d_inode, type);
			if (IS_ERR(acl))
				FUZZ_CHECK_MSG(allowed(PTR_ERR(acl)), "get_acl returned %ld", PTR_ERR(acl));
			else
				posix_acl_release(acl);
		}
	}
	void link(struct dentry *d)
	{
		DEFINE_DELAYED_CALL(done);
		const char *target = d->d_inode->i_op->get_link(d, d->d_inode, &done);
		if (IS_ERR(target))
			FUZZ_CHECK_MSG(allowed(PTR_ERR(target)), "get_link returned %ld", PTR_ERR(target));
		else
			FUZZ_CHECK(strnlen(target, 4096) < 4096);
		do_delayed_call(&done);
	}
	void dir(struct dentry *d, int depth)
	{
		struct path p = {m.mnt, d};
		struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
		if (IS_ERR(f)) {
			FUZZ_CHECK_MSG(allowed(PTR_ERR(f)), "open dir returned %ld", PTR_ERR(f));
			return;
		}
		struct collect {
			struct dir_context ctx;
			std::vector<std::string> names;
		} c;
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) -> int {
			FUZZ_CHECK(len >= 0 && len <= 255);
			container_of(ctx, struct collect, ctx)->names.push_back(std::string(name, (size_t)len));
			return 0;
		};
		for (int rounds = 0; rounds < 64; rounds++) {
			loff_t before = f->f_pos;
			c.ctx.pos = f->f_pos;
			int err = f->f_op->iterate_shared(f, &c.ctx);
			f->f_pos = c.ctx.pos;
			FUZZ_CHECK_MSG(err == 0 || allowed(err), "readdir returned %d", err);
			if (err || f->f_pos == before)
				break;
		}
		fput(f);
		for (const std::string &name : c.names) {
			if (--budget < 0)
				return;
			struct dentry *child = lookup_one_len_unlocked(name.c_str(), d, (int)name.size());
			if (IS_ERR(child)) {
				long e = PTR_ERR(child);
				// The VFS itself refuses ".", ".." and names holding '/' or NUL, and a
				// directory that a second name would give a second parent.
				FUZZ_CHECK_MSG(allowed(e) || e == -EACCES || e == -ELOOP, "lookup returned %ld", e);
				continue;
			}
			visit(child, depth + 1);
			dput(child);
		}
	}
	void visit(struct dentry *d, int depth)
	{
		struct inode *inode = d->d_inode;
		if (!inode)
			return;
		xattrs(d);
		if (S_ISREG(inode->i_mode))
			read_file(d);
		else if (S_ISLNK(inode->i_mode))
			link(d);
		else if (S_ISDIR(inode->i_mode) && depth < 6)
			dir(d, depth);
	}
};

// One run of a volume; answers whether it gave back all it took (always, unwatched).
bool one_volume(const std::vector<uint8_t> &img, fuzz::watch_mode mode)
{
	for (size_t b = 0; b * kBlock < img.size(); b++) {
		std::vector<uint8_t> blk(kBlock, 0);
		memcpy(blk.data(), img.data() + b * kBlock, std::min<size_t>(kBlock, img.size() - b * kBlock));
		disk->io(REQ_OP_WRITE, b, blk.data());
	}
	invalidate_bdev(disk->bdev);

	fuzz::heap_watch *watch = mode != fuzz::unwatched ? new fuzz::heap_watch : nullptr;
	const long idle_records = atomic_long_read(&erofs_global_shrink_cnt);
	{
		mount_of m(disk->bdev, nullptr);
		FUZZ_CHECK_MSG(m.err == 0 || allowed(m.err), "mount returned %d", m.err);
		if (m.sb) {
			walker w{m};
			w.visit(m.sb->s_root, 0);
			// Read-aheads decoded in the background are over: every record of the volume
			// is idle, held by its tree alone.
			flush_workqueue(z_erofs_workqueue);
			const unsigned long records = tree_records(m.mi());
			FUZZ_CHECK(atomic_long_read(&erofs_global_shrink_cnt) == idle_records + (long)records);
		}
	}
	// Unmounted: none of its records is left.
	FUZZ_CHECK(atomic_long_read(&erofs_global_shrink_cnt) == idle_records);
	invalidate_bdev(disk->bdev);
	lru_add_drain_all();
	invalidate_bdev(disk->bdev);
	// Deferred frees wait a grace period, a work item and the lazy unmapping of the
	// decompressors' mappings: on a loaded host seconds, the runs of one input together
	// bounded by settle_seconds.
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::seconds(mode == fuzz::strict ? fuzz::settle_seconds / 2 : fuzz::settle_seconds / 4);
	for (int i = 0; i < 4 || (watch && !watch->settled() && std::chrono::steady_clock::now() < end); i++) {
		yield();
		rcu_barrier();
		flush_scheduled_work();
		vm_unmap_aliases();
	}
	bool clean = true;
	if (watch) {
		// A work queue's pool that grew a worker under load keeps it: only a strict run's
		// mismatch is a finding.
		clean = watch->settled();
		if (clean || mode == fuzz::strict)
			watch->check();
		else
			watch->discard();
		delete watch;
	}
	// The disk back to zeros where the volume was, for the next input.
	std::vector<uint8_t> zero(kBlock, 0);
	for (size_t b = 0; b * kBlock < img.size(); b++)
		disk->io(REQ_OP_WRITE, b, zero.data());
	return clean;
}

bool one_input(const uint8_t *data, size_t size, fuzz::watch_mode mode)
{
	std::vector<uint8_t> img;
	if (!(data[0] & 1) || seeds.empty() || size < 2) {
		img.assign(data + 1, data + size);
	} else {
		img = seeds[data[1] % seeds.size()];
		for (size_t i = 2; i + 3 <= size; i += 3) {
			size_t at = data[i] | (size_t)data[i + 1] << 8;
			if (at < img.size())
				img[at] = data[i + 2];
		}
	}
	return one_volume(img, mode);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	ramdisk_kib = kImage / 1024;
	run([&] {
		disk = new ramdisk;
		// The seeds are the corpus's whole volumes (first byte 0); each runs once
		// unwatched, for what the first mount makes for good (the file-system type and
		// its caches, the memory core's queue).
		fuzz::for_each_seed(*argc, *argv, 2, kMaxInput, [&](std::vector<uint8_t> &bytes) {
			if (!(bytes[0] & 1))
				seeds.emplace_back(bytes.begin() + 1, bytes.end());
			one_input(bytes.data(), bytes.size(), fuzz::unwatched);
		});
		if (seeds.empty()) {
			std::vector<uint8_t> none(4096, 0);
			one_volume(none, fuzz::unwatched);
		}
		// Extents of many pages are decoded through vm_map_ram, whose small mappings come
		// from a block of the CPU that maps (and large ones from ranges of their own): map
		// both kinds on every CPU before the first input is watched, twice, so that the page
		// tables and spare records exist; freed areas are purged after each input.
		for (int round = 0; round < 2; round++) {
			unsigned int cpu;
			for_each_online_cpu(cpu)
				work_on_cpu((int)cpu, [](void *) -> long {
					std::vector<struct page *> pages;
					for (int i = 0; i < 260; i++)
						pages.push_back(alloc_page(GFP_KERNEL));
					for (unsigned int n : {2u, 260u})
						vm_unmap_ram(vm_map_ram(pages.data(), n, -1, PAGE_KERNEL), n);
					for (struct page *p : pages)
						__free_page(p);
					return 0;
				}, nullptr);
			vm_unmap_aliases();
		}
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > kMaxInput)
		return -1;
	fuzz::judged_block_runs(run, [&](fuzz::watch_mode mode) { return one_input(data, size, mode); });
	return 0;
}
