// Starting writeback of a mapping, waiting for it, and reporting its errors: the old
// per-mapping flags (reported once, to whoever asks first) and the error sequence (reported
// once to every open file).
#include <ombri/pagemap.h>
#include <ombri/backing-dev.h>
#include <ombri/errseq.h>
#include <ombri/pagevec.h>
#include <ombri/sched.h>
#include <ombri/writeback.h>
#include <trace/events/filemap.h>

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;
	// -EIO is checked last so that it wins when both were recorded.
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

namespace {

int filemap_check_and_keep_errors(struct address_space *mapping)
{
	if (test_bit(AS_EIO, &mapping->flags))
		return -EIO;
	if (test_bit(AS_ENOSPC, &mapping->flags))
		return -ENOSPC;
	return 0;
}

void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	pgoff_t index = (pgoff_t)start_byte >> PAGE_SHIFT;
	pgoff_t end = (pgoff_t)end_byte >> PAGE_SHIFT;
	struct pagevec pvec;

	if (end_byte < start_byte)
		return;
	pagevec_init(&pvec);
	while (index <= end) {
		unsigned nr_pages = pagevec_lookup_range_tag(&pvec, mapping, &index, end, PAGECACHE_TAG_WRITEBACK);
		if (!nr_pages)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];
			wait_on_page_writeback(page);
			ClearPageError(page);
		}
		pagevec_release(&pvec);
		cond_resched();
	}
}

} // namespace

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	if (!mapping_cap_writeback_dirty(mapping) || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		return 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;
	// Without memory cgroups every inode writes through its device's root structure: there
	// is no writeback context to attach.
	return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(struct address_space *mapping)
{
	return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX);
}

int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(file->f_mapping, start_byte, end_byte);
	return file_check_and_advance_wb_err(file);
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;
	if (mapping->nrpages) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		// An -EIO start means the device is gone: waiting would only wait for nothing,
		// but the recorded flags are consumed so that they are not reported again.
		if (err != -EIO) {
			int err2 = filemap_fdatawait_range(mapping, lstart, lend);
			if (!err)
				err = err2;
		} else {
			filemap_check_errors(mapping);
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}

int filemap_write_and_wait(struct address_space *mapping)
{
	return filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
}

int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend)
{
	int err = 0, err2;
	struct address_space *mapping = file->f_mapping;
	if (mapping->nrpages) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		if (err != -EIO)
			__filemap_fdatawait_range(mapping, lstart, lend);
	}
	err2 = file_check_and_advance_wb_err(file);
	if (!err)
		err = err2;
	return err;
}

void __filemap_set_wb_err(struct address_space *mapping, int err)
{
	errseq_t eseq = errseq_set(&mapping->wb_err, err);
	trace_filemap_set_wb_err(mapping, eseq);
}

int file_check_and_advance_wb_err(struct file *file)
{
	int err = 0;
	errseq_t old = READ_ONCE(file->f_wb_err);
	struct address_space *mapping = file->f_mapping;

	if (errseq_check(&mapping->wb_err, old)) {
		spin_lock(&file->f_lock);
		old = file->f_wb_err;
		err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
		trace_file_check_and_advance_wb_err(file, old);
		spin_unlock(&file->f_lock);
	}
	// Callers of the older flag interface must not report the same error again.
	clear_bit(AS_EIO, &mapping->flags);
	clear_bit(AS_ENOSPC, &mapping->flags);
	return err;
}
