// A file system for tests of file data: the "libtest" library file system (vfs_fixture.h)
// whose regular inodes get a page-cache data side.
//  - ram files: the in-memory data side (simple_readpage, simple_write_begin/_end,
//    __set_page_dirty_no_writeback); the cache is the only copy and nothing is written back.
//  - medium files: a write-out variant over an in-memory medium. readpage fills a page from
//    the medium, writepage copies the page into it and ends writeback later from a worker,
//    as a completion interrupt would; either can be made to fail (-EIO, -ENOSPC). Dirty
//    pages are accounted and tagged.
// The superblock gets a device of its own with the block layer's 128-page window, so that
// readahead and the writeback paths see a real device; one instance holds one kind of file. Files are opened by hand (open()
// below) until opening by name lands. Test bodies run in a kernel task (run_in_task).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vfs_fixture.h"

#include <ombri/backing-dev.h>
#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/errseq.h>
#include <ombri/mount.h>
#include <ombri/pagemap.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>
#include <uapi/ombri/fcntl.h>

namespace pagecache_test {

using vfs_test::run_in_task;

// The bytes behind medium files, with the failures a test asks for.
struct medium {
	std::vector<char> bytes;
	int read_error = 0;   // readpage ends the read with this error
	int write_error = 0;  // writepage's completion reports this error
	int start_error = 0;  // writepages refuses to start with this error
	int reads = 0;	      // pages read from the medium
	int writes = 0;	      // pages written to it
	bool hold_completions = false; // writeback stays in flight until release_completions

	std::string at(size_t pos, size_t len) const
	{
		std::string s(len, '\0');
		for (size_t i = 0; i < len && pos + i < bytes.size(); i++)
			s[i] = bytes[pos + i];
		return s;
	}
};

inline medium *medium_of(struct address_space *mapping) { return (medium *)mapping->private_data; }

// Pages of one file are read and written out from several tasks at once (a flusher beside a
// writer throttled into writing back itself), and a write may grow the medium's bytes: the
// bytes are touched under this lock only.
inline DEFINE_SPINLOCK(medium_lock);

struct completion_work {
	struct work_struct work;
	struct page *page;
	int err;
	struct list_head held;
};
inline LIST_HEAD(held_completions);
inline DEFINE_SPINLOCK(held_lock);

inline void complete_write(struct work_struct *work)
{
	auto *cw = container_of(work, struct completion_work, work);
	page_endio(cw->page, true, cw->err);
	put_page(cw->page);
	kfree(cw);
}

// Ends every write a test held back, from the workers.
inline void release_completions()
{
	spin_lock(&held_lock);
	while (!list_empty(&held_completions)) {
		auto *cw = list_first_entry(&held_completions, struct completion_work, held);
		list_del(&cw->held);
		queue_work(system_wq, &cw->work);
	}
	spin_unlock(&held_lock);
}

inline int medium_readpage(struct file *file, struct page *page)
{
	medium *m = medium_of(page->mapping);
	spin_lock(&medium_lock);
	m->reads++;
	if (m->read_error) {
		spin_unlock(&medium_lock);
		page_endio(page, false, m->read_error);
		return 0;
	}
	size_t pos = (size_t)page->index << PAGE_SHIFT;
	char *kaddr = (char *)page_address(page);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		kaddr[i] = pos + i < m->bytes.size() ? m->bytes[pos + i] : 0;
	spin_unlock(&medium_lock);
	page_endio(page, false, 0);
	return 0;
}

inline int medium_writepage(struct page *page, struct writeback_control *wbc)
{
	medium *m = medium_of(page->mapping);
	size_t pos = (size_t)page->index << PAGE_SHIFT;
	loff_t size = i_size_read(page->mapping->host);
	size_t len = (loff_t)(pos + PAGE_SIZE) <= size ? PAGE_SIZE : (size_t)(size - (loff_t)pos);
	set_page_writeback(page);
	spin_lock(&medium_lock);
	if (!m->write_error) {
		if (m->bytes.size() < pos + len)
			m->bytes.resize(pos + len);
		memcpy(m->bytes.data() + pos, page_address(page), len);
		m->writes++;
	}
	spin_unlock(&medium_lock);
	unlock_page(page);
	auto *cw = (completion_work *)kmalloc(sizeof(completion_work), GFP_NOFS);
	INIT_WORK(&cw->work, complete_write);
	cw->page = page;
	cw->err = m->write_error;
	get_page(page);
	if (m->hold_completions) {
		spin_lock(&held_lock);
		list_add_tail(&cw->held, &held_completions);
		spin_unlock(&held_lock);
	} else {
		queue_work(system_wq, &cw->work);
	}
	return 0;
}

inline int medium_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	medium *m = medium_of(mapping);
	if (m->start_error)
		return m->start_error;
	return generic_writepages(mapping, wbc);
}

inline const struct address_space_operations ram_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

inline const struct address_space_operations medium_aops = {
	.writepage = medium_writepage,
	.readpage = medium_readpage,
	.writepages = medium_writepages,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

inline int medium_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	return file_write_and_wait_range(file, start, end);
}

inline const struct file_operations ram_fops = {
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.fsync = noop_fsync,
};

inline const struct file_operations medium_fops = {
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.fsync = medium_fsync,
};

// One mounted instance with its own device.
struct pagecache_fs : vfs_test::libtest {
	struct backing_dev_info *bdi = nullptr;
	struct vfsmount *mnt = nullptr;
	std::vector<medium *> media;

	explicit pagecache_fs(unsigned int capabilities = 0)
	{
		// The boot's page-cache step, once per process.
		static bool cache_up;
		if (!cache_up) {
			pagecache_init();
			// Registered devices appear in class "bdi": the driver core comes first.
			if (!devices_kset)
				driver_init();
			if (!bdi_class)
				EXPECT_EQ(bdi_class_init(), 0);
			EXPECT_EQ(default_bdi_init(), 0);
			cache_up = true;
		}
		// A device of its own, so that the real flushers write it.
		EXPECT_EQ(super_setup_bdi(sb), 0);
		bdi = sb->s_bdi;
		bdi->ra_pages = VM_READAHEAD_PAGES;
		bdi->capabilities = capabilities;
		sb->s_maxbytes = LLONG_MAX;
		mnt = vfs_create_mount(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		// Released at once when put, as the kernel's own mounts are: its superblock and
		// inodes go at umount, not in a deferred work item nobody ticks.
		mnt->mnt_flags |= MNT_INTERNAL;
	}
	~pagecache_fs()
	{
		// Writes in flight finish before their pages go.
		release_completions();
		flush_workqueue(system_wq);
		mntput(mnt);
		umount();
		for (medium *m : media)
			delete m;
	}

	// An instance holds files of one kind: ram files live on a device that neither
	// accounts dirty pages nor writes them back, as in-memory file systems do.
	enum file_kind { no_files, ram_files, medium_files } kind = no_files;
	void set_kind(file_kind k)
	{
		EXPECT_TRUE(kind == no_files || kind == k) << "ram and medium files on one instance";
		kind = k;
		if (k == ram_files)
			bdi->capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	}

	struct dentry *ram_file(const char *name)
	{
		set_kind(ram_files);
		struct dentry *d = add(root, name, S_IFREG | 0644);
		d->d_inode->i_mapping->a_ops = &ram_aops;
		d->d_inode->i_fop = &ram_fops;
		return d;
	}
	struct dentry *medium_file(const char *name, medium **out = nullptr)
	{
		set_kind(medium_files);
		struct dentry *d = add(root, name, S_IFREG | 0644);
		auto *m = new medium;
		media.push_back(m);
		d->d_inode->i_mapping->a_ops = &medium_aops;
		d->d_inode->i_mapping->private_data = m;
		d->d_inode->i_fop = &medium_fops;
		// Hashed, as a disk file system's inodes are: its dirtying puts it on the
		// flusher's lists.
		insert_inode_hash(d->d_inode);
		if (out)
			*out = m;
		return d;
	}
	// A medium file whose first `size` bytes on the medium are already there.
	struct dentry *medium_file_of(const char *name, const std::string &content, medium **out = nullptr)
	{
		medium *m;
		struct dentry *d = medium_file(name, &m);
		m->bytes.assign(content.begin(), content.end());
		i_size_write(d->d_inode, (loff_t)content.size());
		if (out)
			*out = m;
		return d;
	}
};

// One instance with one medium file holding content: where most read tests start.
struct one_medium_file {
	pagecache_fs fs;
	medium *m = nullptr;
	struct dentry *d;
	struct address_space *mapping;
	explicit one_medium_file(const std::string &content)
		: d(fs.medium_file_of("f", content, &m)), mapping(d->d_inode->i_mapping)
	{
	}
};

// An open file filled by hand as open will fill it.
struct open_file {
	struct file f = {};

	open_file(pagecache_fs &fs, struct dentry *d, unsigned int flags = O_RDWR | O_LARGEFILE)
	{
		f.f_path = {fs.mnt, d};
		f.f_inode = d->d_inode;
		f.f_mapping = d->d_inode->i_mapping;
		f.f_op = d->d_inode->i_fop;
		f.f_flags = flags;
		f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_CAN_READ |
			   FMODE_CAN_WRITE;
		spin_lock_init(&f.f_lock);
		atomic_long_set(&f.f_count, 1);
		file_ra_state_init(&f.f_ra, f.f_mapping);
		f.f_wb_err = errseq_sample(&f.f_mapping->wb_err);
	}
	struct file *operator->() { return &f; }
	struct file *get() { return &f; }

	// One read or write of the file at pos, as read(2) and write(2) will issue it.
	ssize_t read(loff_t pos, char *buf, size_t len, int ki_flags = 0)
	{
		struct kvec v = {buf, len};
		struct iov_iter it;
		iov_iter_kvec(&it, READ, &v, 1, len);
		struct kiocb kiocb = {};
		kiocb.ki_filp = &f;
		kiocb.ki_pos = pos;
		kiocb.ki_flags = ki_flags;
		return f.f_op->read_iter(&kiocb, &it);
	}
	std::string read(loff_t pos, size_t len, ssize_t *ret = nullptr)
	{
		std::string s(len, '\0');
		ssize_t n = read(pos, s.data(), len);
		if (ret)
			*ret = n;
		s.resize(n > 0 ? (size_t)n : 0);
		return s;
	}
	ssize_t write(loff_t pos, const std::string &data, int ki_flags = 0)
	{
		struct kvec v = {const_cast<char *>(data.data()), data.size()};
		struct iov_iter it;
		iov_iter_kvec(&it, WRITE, &v, 1, data.size());
		struct kiocb kiocb = {};
		kiocb.ki_filp = &f;
		kiocb.ki_pos = pos;
		kiocb.ki_flags = ki_flags;
		return f.f_op->write_iter(&kiocb, &it);
	}
	int fsync() { return f.f_op->fsync(&f, 0, LLONG_MAX, 0); }
};

// The page at index, its reference dropped again (the cache keeps its own).
inline struct page *cached(struct address_space *mapping, pgoff_t index)
{
	struct page *page = find_get_page(mapping, index);
	if (page)
		put_page(page);
	return page;
}

// The indices of the cached pages below limit.
inline std::vector<pgoff_t> cached_indices(struct address_space *mapping, pgoff_t limit = 1024)
{
	std::vector<pgoff_t> v;
	for (pgoff_t i = 0; i < limit; i++)
		if (cached(mapping, i))
			v.push_back(i);
	return v;
}

} // namespace pagecache_test
