// Access to another process's memory by its pages, for readers such as the process files
// of proc that show or change a process's arguments, environment or memory: each page is
// pinned through the fault path (so absent pages come in and forced access may break
// copy-on-write), copied through the linear map and let go.
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/rwsem.h>
#include <ombri/string.h>
#include <ombri/writeback.h>
#include <asm/cacheflush.h>

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	bool write = gup_flags & FOLL_WRITE;
	char *p = static_cast<char *>(buf);
	if (len <= 0)
		return 0;
	if (down_read_killable(&mm->mmap_sem))
		return 0;
	int locked = 1;
	int done = 0;
	while (done < len) {
		struct page *page = nullptr;
		if (!locked) {
			// The fault path let the lock go for the last page: take it again.
			if (down_read_killable(&mm->mmap_sem))
				return done;
			locked = 1;
		}
		if (get_user_pages_remote(nullptr, mm, addr, 1, gup_flags, &page, nullptr, &locked) != 1)
			break;
		unsigned long offset = addr & (PAGE_SIZE - 1);
		int bytes = (int)(PAGE_SIZE - offset);
		if (bytes > len - done)
			bytes = len - done;
		char *kaddr = static_cast<char *>(page_address(page)) + offset;
		if (write) {
			memcpy(kaddr, p + done, (size_t)bytes);
			// The page may be executed: its new bytes must reach instruction fetch.
			flush_dcache_page(page);
			set_page_dirty_lock(page);
		} else {
			memcpy(p + done, kaddr, (size_t)bytes);
		}
		put_page(page);
		done += bytes;
		addr += (unsigned long)bytes;
	}
	if (locked)
		up_read(&mm->mmap_sem);
	return done;
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}
