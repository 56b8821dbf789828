// Ramfs regular files: the page cache is the whole store.
#include <ombri/splice.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pagemap.h>
#include <ombri/ramfs.h>
#include <ombri/sched.h>

// Fills the operation tables of ramfs regular files, almost wholly with generic page-cache
// helpers; its one function asks the current task's mm for a mapping address, so placement follows
// that address space's own rule.
static unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
						 unsigned long pgoff, unsigned long flags)
{
	return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

// There is no backing store to flush, so fsync is a no-op.
const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
	.get_unmapped_area = ramfs_mmu_get_unmapped_area,
};

const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};
