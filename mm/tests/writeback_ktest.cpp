// Writeback on the real processor: a file of 8 MiB is dirtied through the buffered write
// path on a file system whose pages go to an in-memory medium, and the periodic flusher,
// its period and expiry set to one second through their setting handlers, must write all
// of it from a "flush-" worker within 3 s, leaving the dirty count where it started and
// the written count 2048 pages higher. The cache is then dropped and a user process reads
// the file back with pread64, so the pages come from the medium through the page cache's
// read path into its own user page.
#include <ombri/backing-dev.h>
#include <ombri/cred.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/sysctl.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <uapi/ombri/fcntl.h>

#include "../../fs/tests/exec_program.h"
#include "../../kernel/workqueue_internal.h"

// usr/pread_call.c: one pread64 of 3776 bytes into its results area from byte 64, the
// descriptor and the position in its mode, the result in slot 0.
KTEST_INCBIN(pread_call_a64, OMBRI_USR_DIR "/pread_call.a64.exec");

namespace {

constexpr unsigned long kPages = 2048; // 8 MiB
constexpr loff_t kSize = (loff_t)kPages << PAGE_SHIFT;
constexpr size_t kChunk = 64 * 1024;
constexpr unsigned kReadLen = 3776;

// Differs from page to page, so a page written or read at the wrong index shows.
u8 pattern(loff_t pos) { return (u8)((pos >> PAGE_SHIFT) * 37 + (pos & (PAGE_SIZE - 1)) * 7 + 1); }

// The medium: one page of memory per file page.
void *medium[kPages];
atomic_t pages_written;	   // writepage calls that copied a page
atomic_t written_by_flusher; // ... of them, made from a "flush-" worker
atomic_t pages_read;	   // readpage calls

int medium_writepage(struct page *page, struct writeback_control *wbc)
{
	set_page_writeback(page);
	if (page->index < kPages) {
		memcpy(medium[page->index], page_address(page), PAGE_SIZE);
		atomic_inc(&pages_written);
		struct wq_worker *worker = wq_current_worker();
		if (worker && !strncmp(worker->desc, "flush-", 6))
			atomic_inc(&written_by_flusher);
	}
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

int medium_readpage(struct file *file, struct page *page)
{
	atomic_inc(&pages_read);
	if (page->index < kPages)
		memcpy(page_address(page), medium[page->index], PAGE_SIZE);
	else
		memset(page_address(page), 0, PAGE_SIZE);
	page_endio(page, false, 0);
	return 0;
}

const struct address_space_operations medium_aops = {
	.writepage = medium_writepage,
	.readpage = medium_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

const struct file_operations medium_fops = {
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.llseek = generic_file_llseek,
};

int wb_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr files[] = {{""}};
	int err = simple_fill_super(sb, 0x4b574246, files);
	if (err)
		return err;
	// A device of its own, so that its flusher is the one that writes the file.
	err = super_setup_bdi(sb);
	if (err)
		return err;
	sb->s_maxbytes = LLONG_MAX;
	return 0;
}
int wb_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, wb_fill_super); }
const struct fs_context_operations wb_context_ops = {
	.get_tree = wb_get_tree,
};
int wb_init_fs_context(struct fs_context *fc)
{
	fc->ops = &wb_context_ops;
	return 0;
}
struct file_system_type wb_fs_type = {
	.name = "wbktest",
	.init_fs_context = wb_init_fs_context,
	.kill_sb = kill_litter_super,
};

struct ctl_table *vm_setting(const char *name)
{
	for (struct ctl_table *t = vm_writeback_table; t->procname; t++)
		if (!strcmp(t->procname, name))
			return t;
	return nullptr;
}

// Writes a setting through its handler, as a write of its file would.
int write_setting(const char *name, const char *text)
{
	struct ctl_table *t = vm_setting(name);
	if (!t)
		return -ENOENT;
	char buf[16];
	size_t len = strlen(text);
	memcpy(buf, text, len);
	loff_t pos = 0;
	return t->proc_handler(t, 1, buf, &len, &pos);
}

// The counters with every CPU's outstanding difference folded in.
void fold_counters(struct ktest *t)
{
	size_t len = 1;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, vmstat_refresh(nullptr, 1, nullptr, &len, &pos), 0);
}

void periodic_flusher_writes_dirty_file_and_user_reads_it_back(struct ktest *t)
{
	unsigned int old_writeback = dirty_writeback_interval, old_expire = dirty_expire_interval;
	for (unsigned long i = 0; i < kPages; i++) {
		medium[i] = (void *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
		KTEST_EXPECT(t, medium[i] != nullptr);
	}
	atomic_set(&pages_written, 0);
	atomic_set(&written_by_flusher, 0);
	atomic_set(&pages_read, 0);

	struct fs_context *fc = fs_context_for_mount(&wb_fs_type, 0);
	KTEST_EXPECT(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_get_tree(fc), 0);
	struct dentry *root = fc->root;
	struct super_block *sb = root->d_sb;
	up_write(&sb->s_umount);
	struct vfsmount *mnt = vfs_create_mount(fc);
	KTEST_EXPECT(t, !IS_ERR(mnt));
	mnt->mnt_flags |= MNT_INTERNAL;

	struct dentry *d = d_alloc_name(root, "data");
	struct inode *inode = new_inode(sb);
	KTEST_EXPECT(t, d && inode);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0644;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_mapping->a_ops = &medium_aops;
	inode->i_fop = &medium_fops;
	// Hashed, as a disk file system's inodes are: dirtying puts it on the flusher's lists.
	insert_inode_hash(inode);
	d_add(d, inode);
	struct address_space *mapping = inode->i_mapping;

	struct path path = {mnt, d};
	struct file *file = dentry_open(&path, O_RDWR | O_LARGEFILE, current_cred());
	KTEST_EXPECT(t, !IS_ERR(file));

	KTEST_EXPECT_EQ(t, write_setting("dirty_writeback_centisecs", "100"), 0);
	KTEST_EXPECT_EQ(t, write_setting("dirty_expire_centisecs", "100"), 0);
	KTEST_EXPECT_EQ(t, dirty_writeback_interval, 100u);
	KTEST_EXPECT_EQ(t, dirty_expire_interval, 100u);

	fold_counters(t);
	unsigned long dirty0 = global_node_page_state(NR_FILE_DIRTY);
	unsigned long writeback0 = global_node_page_state(NR_WRITEBACK);
	unsigned long written0 = global_node_page_state(NR_WRITTEN);

	auto *buf = static_cast<u8 *>(kmalloc(kChunk, GFP_KERNEL));
	KTEST_EXPECT(t, buf != nullptr);
	loff_t pos = 0;
	unsigned long writes_started = jiffies;
	while (pos < kSize) {
		for (size_t i = 0; i < kChunk; i++)
			buf[i] = pattern(pos + (loff_t)i);
		ssize_t n = kernel_write(file, buf, kChunk, &pos);
		KTEST_EXPECT_EQ(t, n, (ssize_t)kChunk);
		if (n != (ssize_t)kChunk)
			break;
	}
	KTEST_EXPECT_EQ(t, i_size_read(inode), kSize);
	fold_counters(t);
	// The pages wait for the flusher: none was written by the writes themselves. The
	// flusher's first pass comes one writeback interval after the first page was dirtied,
	// and on this device, which has written nothing yet and so holds no share of the
	// background threshold, it writes the inode in the background whatever its age: on a
	// slow host the writes can outlast that interval, and then it has rightly started on
	// the inode before they end.
	if (time_before(jiffies, writes_started + msecs_to_jiffies(dirty_expire_interval * 10)))
		KTEST_EXPECT(t, global_node_page_state(NR_FILE_DIRTY) >= dirty0 + kPages / 2);

	// The last page's end of writeback clears its tag before it counts the page as written,
	// and may do so on another CPU: wait for the count too.
	auto written_all = [&] {
		fold_counters(t);
		return global_node_page_state(NR_WRITTEN) >= written0 + kPages;
	};
	unsigned long start = jiffies, deadline = start + 3 * HZ;
	while (atomic_read(&pages_written) < (int)kPages || mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) ||
	       mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK) || !written_all()) {
		if (time_after(jiffies, deadline))
			break;
		msleep(20);
	}
	printk("ktest: %d of %lu pages written back %u ms after the last write\n", atomic_read(&pages_written),
	       kPages, jiffies_to_msecs(jiffies - start));
	KTEST_EXPECT_EQ(t, atomic_read(&pages_written), (int)kPages);
	KTEST_EXPECT_EQ(t, atomic_read(&written_by_flusher), (int)kPages);
	KTEST_EXPECT(t, !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT(t, !mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK));
	fold_counters(t);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_FILE_DIRTY), dirty0);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_WRITEBACK), writeback0);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_WRITTEN), written0 + kPages);

	// The medium holds every byte written.
	unsigned long bad_pages = 0;
	for (unsigned long i = 0; i < kPages; i++) {
		const u8 *p = static_cast<const u8 *>(medium[i]);
		for (size_t j = 0; j < PAGE_SIZE; j++)
			if (p[j] != pattern((loff_t)(i << PAGE_SHIFT) + (loff_t)j)) {
				bad_pages++;
				break;
			}
	}
	KTEST_EXPECT_EQ(t, bad_pages, 0ul);

	// Every page is clean now, so the whole cache goes and the reads below fill from the
	// medium. A page still in some CPU's batch for the LRU lists holds a reference there and
	// would be skipped: the writer may have run on any CPU, so every CPU's batch goes first.
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, invalidate_mapping_pages(mapping, 0, (pgoff_t)-1), kPages);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 0ul);

	// Above the descriptors a run hands its program (1 to 3); the program inherits it.
	constexpr int fd = 40;
	int installed = replace_fd(fd, file, 0);
	KTEST_EXPECT_EQ(t, installed, fd);
	// The descriptor holds a reference of its own; closing it puts the file.
	fput(file);
	if (installed == fd) {
		// Within a page, across a page boundary, ending at the end of the file, short at it,
		// and past it.
		static const struct {
			loff_t pos;
			long ret;
		} reads[] = {
			{0, kReadLen},
			{3 * 1024 * 1024 + 1000, kReadLen},
			{kSize - kReadLen, kReadLen},
			{kSize - 100, 100},
			{kSize, 0},
		};
		for (const auto &r : reads) {
			static exec_program::results out;
			KTEST_EXPECT_EQ(t, exec_program::run_image(&out, "/pread_call.a64", pread_call_a64, pread_call_a64_end,
								   ((u64)r.pos << 8) | (u64)fd),
					0);
			KTEST_EXPECT_EQ(t, out.result<long>(0), r.ret);
			long mismatches = 0;
			for (long j = 0; j < r.ret; j++)
				if (out.bytes[64 + j] != pattern(r.pos + j))
					mismatches++;
			KTEST_EXPECT_EQ(t, mismatches, 0L);
			// Bytes past a short read are left as the program found them.
			long touched = 0;
			for (long j = r.ret; j < (long)kReadLen; j++)
				if (out.bytes[64 + j] != 0)
					touched++;
			KTEST_EXPECT_EQ(t, touched, 0L);
		}
		KTEST_EXPECT(t, atomic_read(&pages_read) > 0);
		KTEST_EXPECT_EQ(t, __close_fd(current->files, (unsigned)fd), 0);
	}

	dirty_writeback_interval = old_writeback;
	dirty_expire_interval = old_expire;
	kfree(buf);
	mntput(mnt);
	put_fs_context(fc);
	for (unsigned long i = 0; i < kPages; i++)
		free_page((unsigned long)medium[i]);
}

const struct ktest_case writeback_cases[] = {
	KTEST_CASE(periodic_flusher_writes_dirty_file_and_user_reads_it_back),
	{},
};

} // namespace

KTEST_SUITE(writeback, writeback_cases);
