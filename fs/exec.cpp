// Program execution, first half: the registry of executable formats, the record of one exec
// (opening the file, counting and copying the argument and environment strings onto a
// temporary stack at the top of a fresh address space) and the search through the formats.
// Until the point of no return every failure unwinds completely: the caller keeps its image,
// its descriptor table and its credentials.
#include "exec_internal.h"

#include <ombri/taskstats.h>
#include <ombri/audit.h>
#include <ombri/ptrace.h>
#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/fsnotify.h>
#include <ombri/kasprintf.h>
#include <ombri/kmod.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/module.h>
#include <ombri/compat.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <asm/cacheflush.h>
#include <trace/events/sched.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/personality.h>

#include "open_internal.h"

namespace {

// Replaces the running program of a task with a new one. exec_common builds an ombri_binprm that
// gathers the open file, the prepared credentials and the new address space, sets the size limit,
// copies the strings, and passes the record to search_binary_handler. That function offers it to
// the registered formats until one answers with something other than -ENOEXEC. Exported helpers
// such as remove_arg_zero and bprm_change_interp edit the same record. The system calls and do_
// functions at the end differ in how they name the file and in the pointer layout of the vectors.
LIST_HEAD(binfmt_list);
DEFINE_RWLOCK(binfmt_list_lock);

// The open flags of an exec: large-file reads, marked as opened for execution.
constexpr int EXEC_OPEN_FLAGS = O_LARGEFILE | FMODE_EXEC;
// The temporary stack: one page ending at the top of the 64-bit user range.
constexpr unsigned long EXEC_STACK_TOP = 1UL << 39;
// The set-up-incomplete marker: both readahead hints, which a stack never carries.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;
// VM_GROWSDOWN lets the one-page stack extend downwards when strings are written below its start.
constexpr unsigned long VM_STACK_FLAGS_BASE = VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE |
					      VM_MAYEXEC | VM_ACCOUNT;

// Set by the first exec with an empty argv, so the warning appears once; the exchange is atomic
// because execs run concurrently.
bool warned_null_argv;

// ---- argument vectors ----

// The string pointer at index nr, or an error pointer for a vector that cannot be read.
const char *exec_get_arg(struct exec_arg_ptr argv, int nr)
{
	switch (argv.kind) {
	case exec_arg_ptr::kernel:
		return static_cast<const char *const *>(argv.ptr)[nr];
	case exec_arg_ptr::compat: {
		// A compat vector holds 32-bit pointers, so entry 3 lies at byte 12 and not at byte 24.
		// The value is widened with zeros.
		u32 p;
		if (copy_from_user(&p, static_cast<const u32 __user *>(argv.ptr) + nr, sizeof(p)))
			return (const char *)ERR_PTR(-EFAULT);
		return (const char *)(unsigned long)p;
	}
	case exec_arg_ptr::native:
	default: {
		const char *p;
		if (copy_from_user(&p, static_cast<const char __user *const __user *>(argv.ptr) + nr, sizeof(p)))
			return (const char *)ERR_PTR(-EFAULT);
		return p;
	}
	}
}

// The number of strings of a vector (0 for a null one), or an error.
int exec_count_args(struct exec_arg_ptr argv, int max)
{
	int i = 0;
	if (!argv.ptr)
		return 0;
	// The null entry is looked for before the limit is tested, so exactly max strings are accepted
	// and one more gives -E2BIG. A vector can be long, so each round gives way to a fatal signal
	// and to the scheduler.
	for (;;) {
		const char *p = exec_get_arg(argv, i);
		if (!p)
			break;
		if (IS_ERR(p))
			return -EFAULT;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

// The length of a string with its NUL, at most MAX_ARG_STRLEN + 1; 0 when it cannot be read.
long exec_strlen(exec_arg_ptr::kind_t kind, const char *str)
{
	// Both ways count the NUL: "ls" gives 3. A kernel string with no NUL in its first
	// MAX_ARG_STRLEN bytes gives MAX_ARG_STRLEN + 1, which exec_copy_strings refuses.
	if (kind == exec_arg_ptr::kernel)
		return (long)strnlen(str, MAX_ARG_STRLEN) + 1;
	return strnlen_user(str, MAX_ARG_STRLEN);
}

// ---- the temporary stack ----

// Charges the stack's growth since the last call to the new space's anonymous pages.
void exec_acct_arg_size(struct ombri_binprm *bprm, unsigned long pages)
{
	// Read as signed, so the stack can also be uncharged: with 3 pages charged, a call with 0
	// gives -3. The failure path of exec_common does this before it drops the space.
	long diff = (long)(pages - bprm->vma_pages);
	if (!bprm->mm || !diff)
		return;
	bprm->vma_pages = pages;
	add_mm_counter(bprm->mm, MM_ANONPAGES, diff);
}

// Returns the page at pos with a reference that the caller must put, or null. The task does not
// run in the new space yet, so the page is looked up through that space's own map. A write may
// have made the stack grow, and the growth is charged here.
struct page *exec_get_arg_page(struct ombri_binprm *bprm, unsigned long pos, bool write)
{
	struct page *page = nullptr;
	unsigned int gup_flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
	down_read(&bprm->mm->mmap_sem);
	long ret = get_user_pages_remote(current, bprm->mm, pos, 1, gup_flags, &page, nullptr, nullptr);
	up_read(&bprm->mm->mmap_sem);
	if (ret <= 0)
		return nullptr;
	if (write)
		exec_acct_arg_size(bprm, (bprm->vma->vm_end - bprm->vma->vm_start) / PAGE_SIZE);
	return page;
}

// Creates the new address space with its one stack page. On failure bprm->mm and bprm->vma are
// null again, so exec_common can skip the release of the space.
int exec_mm_init(struct ombri_binprm *bprm)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	bprm->mm = mm;
	struct task_struct *leader = current->group_leader;
	task_lock(leader);
	// The limit is copied once under the leader's lock, so a change by another thread cannot make
	// later steps of this exec reckon with a different value.
	bprm->rlim_stack = current->signal->rlim[RLIMIT_STACK];
	task_unlock(leader);

	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma) {
		bprm->mm = nullptr;
		mmput(mm);
		return -ENOMEM;
	}
	bprm->vma = vma;
	vma_set_anonymous(vma);
	if (down_write_killable(&mm->mmap_sem)) {
		vm_area_free(vma);
		bprm->vma = nullptr;
		bprm->mm = nullptr;
		mmput(mm);
		return -EINTR;
	}
	vma->vm_end = EXEC_STACK_TOP;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_flags = VM_STACK_FLAGS_BASE | VM_STACK_INCOMPLETE_SETUP;
	if (current->personality & READ_IMPLIES_EXEC)
		vma->vm_flags |= VM_EXEC;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		up_write(&mm->mmap_sem);
		vm_area_free(vma);
		bprm->vma = nullptr;
		bprm->mm = nullptr;
		mmput(mm);
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	// One pointer's width stays free at the very top; strings are stacked downwards from here.
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

int exec_prepare_arg_limits(struct ombri_binprm *bprm, struct exec_arg_ptr argv, struct exec_arg_ptr envp)
{
	int n = exec_count_args(argv, MAX_ARG_STRINGS);
	if (n < 0)
		return n;
	bprm->argc = n;
	if (n == 0 && !__atomic_exchange_n(&warned_null_argv, true, __ATOMIC_RELAXED))
		pr_warn("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
			bprm->filename);
	n = exec_count_args(envp, MAX_ARG_STRINGS);
	if (n < 0)
		return n;
	bprm->envc = n;

	// The allowance is a quarter of the stack limit, capped at three quarters of _STK_LIM and
	// raised to ARG_MAX if it is lower. Pointers to the strings are charged in advance: for an
	// allowance of 2 MiB, 3 arguments and 20 variables, 23 pointers of 8 bytes take 184 bytes and
	// leave 2096968 for the strings.
	unsigned long limit = bprm->rlim_stack.rlim_cur / 4;
	if (limit > _STK_LIM / 4 * 3)
		limit = _STK_LIM / 4 * 3;
	if (limit < ARG_MAX)
		limit = ARG_MAX;
	// An empty argv counts as one entry, because exec_common adds an empty string to it later.
	unsigned long ptr_size = ((unsigned long)(bprm->argc > 1 ? bprm->argc : 1) + (unsigned long)bprm->envc) *
				 sizeof(void *);
	if (ptr_size >= limit)
		return -E2BIG;
	// The lowest address bprm->p may reach; exec_copy_strings refuses a string that would go below
	// it.
	bprm->argmin = bprm->p - (limit - ptr_size);
	return 0;
}

// Copies count strings of a vector onto the new stack, last first.
int exec_copy_strings(int count, struct exec_arg_ptr argv, struct ombri_binprm *bprm)
{
	struct page *kmapped_page = nullptr;
	unsigned long kpos = 0;
	int ret = 0;
	while (count-- > 0) {
		// exec_count_args has read the vector once, but user memory may have changed since, so the
		// pointer and the length are checked anew.
		const char *str = exec_get_arg(argv, count);
		if (IS_ERR(str)) {
			ret = -EFAULT;
			break;
		}
		long len = exec_strlen(argv.kind, str);
		if (!len) {
			ret = -EFAULT;
			break;
		}
		if ((unsigned long)len > MAX_ARG_STRLEN) {
			ret = -E2BIG;
			break;
		}
		// bprm->p drops by the whole length, then the bytes are copied from the end backwards,
		// page by page. With 4096-byte pages, a 100-byte string that ends 40 bytes into a page has
		// its last 40 bytes copied there and the first 60 into the page below.
		unsigned long pos = bprm->p;
		str += len;
		bprm->p -= (unsigned long)len;
		if (bprm->p < bprm->argmin) {
			ret = -E2BIG;
			break;
		}
		while (len > 0) {
			if (fatal_signal_pending(current)) {
				ret = -ERESTARTNOHAND;
				goto out;
			}
			cond_resched();
			unsigned long offset = pos % PAGE_SIZE;
			// On a page boundary the bytes before pos belong to the end of the page below. An
			// offset of 0 would copy nothing, and the loop would not advance.
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = (long)offset < len ? (long)offset : len;
			offset -= (unsigned long)bytes_to_copy;
			pos -= (unsigned long)bytes_to_copy;
			str -= bytes_to_copy;
			len -= bytes_to_copy;
			// The page is kept between strings, so short strings that share a page cost one
			// lookup.
			if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
				struct page *page = exec_get_arg_page(bprm, pos, true);
				if (!page) {
					ret = -E2BIG;
					goto out;
				}
				if (kmapped_page) {
					flush_dcache_page(kmapped_page);
					put_page(kmapped_page);
				}
				kmapped_page = page;
				kpos = pos & PAGE_MASK;
			}
			char *dst = static_cast<char *>(page_address(kmapped_page)) + offset;
			if (argv.kind == exec_arg_ptr::kernel) {
				memcpy(dst, str, (size_t)bytes_to_copy);
			} else if (copy_from_user(dst, str, (unsigned long)bytes_to_copy)) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
out:
	if (kmapped_page) {
		flush_dcache_page(kmapped_page);
		put_page(kmapped_page);
	}
	return ret;
}

// ---- the record ----

void exec_free_binprm(struct ombri_binprm *bprm)
{
	// exec_common takes cred_guard_mutex before it stores cred, so credentials still present here
	// mean that the mutex is still held.
	if (bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
	// interp starts as the same pointer as filename and becomes an allocation of its own in
	// bprm_change_interp. filename belongs to exec_common, which releases it.
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm);
}

// Marks what an exec must hold back (a tracer, no-new-privileges, a shared file-system
// context) and the task as in execve.
void exec_check_unsafe(struct ombri_binprm *bprm)
{
	struct task_struct *p = current;
	if (p->ptrace)
		bprm->unsafe |= LSM_UNSAFE_PTRACE;
	if (task_no_new_privs(p))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
	// users counts the holders of the fs_struct, n_fs those in this thread group. With three
	// threads sharing it and users at 4, someone outside the group holds it too and
	// LSM_UNSAFE_SHARE is set; with users at 3 it is marked in_exec instead.
	unsigned int n_fs = 1;
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t))
		if (t->fs == p->fs)
			n_fs++;
	rcu_read_unlock();
	if (p->fs->users > (int)n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
	spin_unlock(&p->fs->lock);
	p->in_execve = 1;
}

// Takes back the marks of exec_check_unsafe; exec_common needs it after success as well as after
// failure.
void exec_clear_marks()
{
	current->fs->in_exec = 0;
	current->in_execve = 0;
}

// Returns a file to which writing is denied, or an error pointer. Whoever receives the file has to
// call allow_write_access before fput, as exec_free_binprm does.
struct file *exec_open_at(int fd, struct filename *name, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return (struct file *)ERR_PTR(-EINVAL);
	struct open_request op = {EXEC_OPEN_FLAGS, 0, MAY_EXEC, LOOKUP_OPEN, LOOKUP_FOLLOW};
	if (flags & AT_SYMLINK_NOFOLLOW)
		op.req_lookup &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		op.req_lookup |= LOOKUP_EMPTY;
	struct file *file = filp_open_by_name(fd, name, &op);
	if (IS_ERR(file))
		return file;
	int err = -EACCES;
	if (!S_ISREG(file_inode(file)->i_mode) || path_noexec(&file->f_path))
		goto exit;
	// A file that someone has open for writing is refused here. After success nobody can open it
	// for writing until the denial is lifted, so the image stays the same while it is loaded.
	err = deny_write_access(file);
	if (err)
		goto exit;
	if (name->name[0] != '\0')
		fsnotify_open(file);
	return file;
exit:
	fput(file);
	return (struct file *)ERR_PTR(err);
}

// The table is replaced when it grows, so it and its bitmap are read under file_lock. The range is
// tested first, because a negative descriptor would index outside the bitmap.
bool fd_is_close_on_exec(int fd)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files->fdt;
	bool cloexec = fd >= 0 && (unsigned int)fd < fdt->max_fds && test_bit((unsigned int)fd, fdt->close_on_exec);
	spin_unlock(&files->file_lock);
	return cloexec;
}

// Judges by the first four bytes. A file that begins with "echo" is text; one that begins with
// byte 0x7f is not, and neither is a file of fewer than four bytes, since prepare_binprm fills the
// rest of the buffer with zeros.
bool header_is_text(const char *buf)
{
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)buf[i];
		if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e)))
			return false;
	}
	return true;
}

int exec_run_handlers(struct ombri_binprm *bprm)
{
	// Saved before the search, so the trace event and the tracer get the pid the task had when it
	// made the call, whatever the load does to it.
	pid_t old_pid = current->pid;
	int ret = search_binary_handler(bprm);
	if (ret >= 0) {
		__audit_bprm(bprm);
		trace_sched_process_exec(current, old_pid, bprm->filename);
		// The tracer hears of the new image before its first instruction.
		ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_pid);
	}
	return ret;
}

} // namespace

// ---- the registry ----

void __register_binfmt(struct ombri_binfmt *fmt, int insert)
{
	BUG_ON(!fmt);
	if (WARN_ON(!fmt->load_binary))
		return;
	write_lock(&binfmt_list_lock);
	// A format put at the head is tried before those already registered, one at the tail after
	// them.
	if (insert)
		list_add(&fmt->lh, &binfmt_list);
	else
		list_add_tail(&fmt->lh, &binfmt_list);
	write_unlock(&binfmt_list_lock);
}

void unregister_binfmt(struct ombri_binfmt *fmt)
{
	write_lock(&binfmt_list_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_list_lock);
}

int search_binary_handler(struct ombri_binprm *bprm)
{
	bool need_retry = true;
	// A format may come back in here with another file, such as an interpreter. The depth is
	// raised around load_binary, so an endless chain of interpreters ends in -ELOOP.
	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;
	int retval = security_bprm_check(bprm);
	if (retval)
		return retval;
	// The answer if no format could be tried; otherwise the last format's own answer is returned.
	retval = -ENOENT;
retry:
	read_lock(&binfmt_list_lock);
	struct ombri_binfmt *fmt;
	list_for_each_entry(fmt, &binfmt_list, lh) {
		// A format whose module is going away is passed over. The reference keeps fmt valid while
		// the list lock is dropped, which is necessary because load_binary may sleep.
		if (!try_module_get(fmt->module))
			continue;
		read_unlock(&binfmt_list_lock);
		bprm->recursion_depth++;
		retval = fmt->load_binary(bprm);
		bprm->recursion_depth--;
		read_lock(&binfmt_list_lock);
		module_put(fmt->module);
		if (retval < 0 && !bprm->mm) {
			// Past the point of no return: the old image is gone, the new one broken.
			read_unlock(&binfmt_list_lock);
			force_sigsegv(SIGSEGV);
			return retval;
		}
		// A format that failed after giving the file up (a script whose interpreter
		// could not be opened) ends the search: no later format may see a null file.
		if (retval != -ENOEXEC || !bprm->file) {
			read_unlock(&binfmt_list_lock);
			return retval;
		}
	}
	read_unlock(&binfmt_list_lock);
	// No format knew the file. Unless it looks like text, a module named after header bytes 2 and
	// 3 is requested and the list is walked once more; need_retry allows one such round. On a
	// little-endian machine the bytes 0x01 0x02 ask for binfmt-0201.
	if (need_retry) {
		if (header_is_text(bprm->buf))
			return retval;
		if (request_module("binfmt-%04x", *(u16 *)(bprm->buf + 2)) < 0)
			return retval;
		need_retry = false;
		goto retry;
	}
	return retval;
}

int prepare_binprm(struct ombri_binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);
	struct cred *new_ = bprm->cred;
	// The ids start from the caller's again, so preparing the record for a second file does not
	// keep what the first one granted.
	new_->euid = current_euid();
	new_->egid = current_egid();
	if (!(bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) && !task_no_new_privs(current)) {
		umode_t mode = inode->i_mode;
		if (mode & (S_ISUID | S_ISGID)) {
			// The mode is read again together with the owner under the inode lock. Otherwise a
			// change of owner between the reads could join the old set-id bit to the new owner.
			inode_lock(inode);
			mode = inode->i_mode;
			kuid_t uid = inode->i_uid;
			kgid_t gid = inode->i_gid;
			inode_unlock(inode);
			if (uid_valid(uid) && gid_valid(gid)) {
				if (mode & S_ISUID) {
					bprm->per_clear |= PER_CLEAR_ON_SETID;
					new_->euid = uid;
				}
				// The set-group-id bit counts only together with group execute permission: mode
				// 02755 changes the group, mode 02745 does not.
				if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
					bprm->per_clear |= PER_CLEAR_ON_SETID;
					new_->egid = gid;
				}
			}
		}
	}
	int retval = security_bprm_set_creds(bprm);
	if (retval)
		return retval;
	bprm->called_set_creds = 1;
	// Cleared first, so that a file shorter than the buffer leaves zeros behind its last byte. The
	// return value is the number of bytes read or an error.
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	loff_t pos = 0;
	return (int)kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
}

int remove_arg_zero(struct ombri_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		// The arguments were copied last first, so argument zero begins at bprm->p. p moves up to
		// its NUL, across page borders if necessary, and then one byte further to the next string:
		// "sh" takes 3 bytes.
		unsigned long offset = bprm->p & ~PAGE_MASK;
		struct page *page = exec_get_arg_page(bprm, bprm->p, false);
		if (!page)
			return -EFAULT;
		char *kaddr = static_cast<char *>(page_address(page));
		bool found = false;
		for (; offset < PAGE_SIZE; offset++, bprm->p++) {
			if (kaddr[offset] == '\0') {
				found = true;
				break;
			}
		}
		put_page(page);
		if (found)
			break;
	}
	bprm->p++;
	bprm->argc--;
	return 0;
}

int bprm_change_interp(const char *interp, struct ombri_binprm *bprm)
{
	// The old name is freed before the new one is copied, so interp must not point into
	// bprm->interp. If the copy fails, bprm->interp is null, which exec_free_binprm can handle.
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp)
		return -ENOMEM;
	return 0;
}

int copy_strings_kernel(int argc, const char *const *argv, struct ombri_binprm *bprm)
{
	struct exec_arg_ptr v = {exec_arg_ptr::kernel, argv};
	return exec_copy_strings(argc, v, bprm);
}

void set_binfmt(struct ombri_binfmt *fmt)
{
	struct mm_struct *mm = current->mm;
	if (mm->binfmt)
		module_put(static_cast<struct ombri_binfmt *>(mm->binfmt)->module);
	mm->binfmt = fmt;
	// Formats are built in: there is no module reference to take.
}

// Reads program text to a user address of the current space. Instruction fetches may not see newly
// written data by themselves, so the range is flushed, in full even after a short read.
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
	ssize_t res = vfs_read(file, (char __user *)addr, len, &pos);
	if (res > 0)
		flush_icache_user_range(addr, addr + len);
	return res;
}

// The file system itself can forbid execution, whatever the flags of the mount say.
bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// The result carries the write denial of exec_open_at, which the caller must lift.
struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	struct file *f = exec_open_at(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

// ---- one exec ----

int exec_common(int fd, struct filename *filename, struct exec_arg_ptr argv, struct exec_arg_ptr envp, int flags,
		struct file *file)
{
	char *pathbuf = nullptr;
	struct files_struct *displaced;
	int retval;

	// Callers pass the result of getname unchecked, so its error surfaces here. Null is valid and
	// means that file is given instead. From here on this function owns the name and puts it on
	// success and failure alike.
	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	// A set-id call that left the user over its process limit fails here, where the
	// caller can still see it, rather than in the set-id call.
	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    (unsigned long)atomic_read(&current_user()->processes) > rlimit(RLIMIT_NPROC)) {
		retval = -EAGAIN;
		goto out_ret;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	// Gives the task a descriptor table of its own. displaced is the shared one, if there was one:
	// a failure puts it back and success drops it.
	retval = unshare_files(&displaced);
	if (retval)
		goto out_ret;

	{
		retval = -ENOMEM;
		struct ombri_binprm *bprm = static_cast<struct ombri_binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL));
		if (!bprm)
			goto out_files;

		retval = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
		if (retval) {
			// Nothing has changed yet that the caller could notice, so the interrupted call can
			// simply be restarted.
			retval = -ERESTARTNOINTR;
			kfree(bprm);
			goto out_files;
		}
		bprm->cred = prepare_exec_creds();
		// exec_free_binprm unlocks the mutex only if cred is set, so this path has to unlock it by
		// hand.
		if (!bprm->cred) {
			mutex_unlock(&current->signal->cred_guard_mutex);
			retval = -ENOMEM;
			kfree(bprm);
			goto out_files;
		}
		exec_check_unsafe(bprm);

		if (!file) {
			file = exec_open_at(fd, filename, flags);
		} else {
			// A caller's open file: the exec holds its own reference and write denial,
			// as for a file it opened itself, and releases both the same way.
			retval = deny_write_access(file);
			file = retval ? (struct file *)ERR_PTR(retval) : get_file(file);
		}
		retval = (int)PTR_ERR(file);
		if (IS_ERR(file))
			goto out_unmark;
		// The new image has nothing in any cache yet: the cheapest moment to move.
		sched_exec();
		bprm->file = file;

		if (!filename) {
			bprm->filename = "none";
		} else if (fd == AT_FDCWD || filename->name[0] == '/') {
			bprm->filename = filename->name;
		} else {
			// The program gets a name built from the descriptor: descriptor 5 with an empty path
			// gives /dev/fd/5, and with the path bin/x it gives /dev/fd/5/bin/x.
			if (filename->name[0] == '\0')
				pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
			else
				pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
			if (!pathbuf) {
				retval = -ENOMEM;
				goto out_unmark;
			}
			// The new program cannot reach its own file through a name that closes
			// with the descriptor.
			if (fd_is_close_on_exec(fd))
				bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
			bprm->filename = pathbuf;
		}
		bprm->interp = bprm->filename;

		retval = exec_mm_init(bprm);
		if (retval)
			goto out_unmark;
		retval = exec_prepare_arg_limits(bprm, argv, envp);
		if (retval < 0)
			goto out;
		retval = prepare_binprm(bprm);
		if (retval < 0)
			goto out;
		// The file name goes in highest, then the environment, then the arguments. bprm->p thus
		// ends at argument zero, on which remove_arg_zero relies, and bprm->exec keeps the start
		// of the file name.
		retval = copy_strings_kernel(1, &bprm->filename, bprm);
		if (retval < 0)
			goto out;
		bprm->exec = bprm->p;
		retval = exec_copy_strings(bprm->envc, envp, bprm);
		if (retval < 0)
			goto out;
		retval = exec_copy_strings(bprm->argc, argv, bprm);
		if (retval < 0)
			goto out;
		// With no arguments bprm->p would be at the first environment string, and a program that
		// starts at its second argument would run on into the environment. The added empty string
		// keeps the two apart.
		if (bprm->argc == 0) {
			static const char *const empty[] = {""};
			retval = copy_strings_kernel(1, empty, bprm);
			if (retval < 0)
				goto out;
			bprm->argc = 1;
		}

		retval = exec_run_handlers(bprm);
		if (retval < 0)
			goto out;

		exec_clear_marks();
		acct_update_integrals(current);
		exec_free_binprm(bprm);
		kfree(pathbuf);
		if (filename)
			putname(filename);
		if (displaced)
			put_files_struct(displaced);
		return retval;

	// A space that a format has already taken over is no longer in bprm->mm, so only an unused one
	// is released here.
	out:
		if (bprm->mm) {
			exec_acct_arg_size(bprm, 0);
			mmput(bprm->mm);
		}
	out_unmark:
		exec_clear_marks();
		exec_free_binprm(bprm);
		kfree(pathbuf);
	}
out_files:
	if (displaced)
		reset_files_struct(displaced);
out_ret:
	if (filename)
		putname(filename);
	return retval;
}

namespace {
// A kernel thread that starts a program hands kernel vectors; user space hands its own.
struct exec_arg_ptr native_or_kernel(const void *p)
{
	return {current->flags & PF_KTHREAD ? exec_arg_ptr::kernel : exec_arg_ptr::native, p};
}
} // namespace

int do_execve(struct filename *filename, const char __user *const __user *argv,
	      const char __user *const __user *envp)
{
	return exec_common(AT_FDCWD, filename, native_or_kernel(argv), native_or_kernel(envp), 0, nullptr);
}

int do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
		const char __user *const __user *envp, int flags)
{
	return exec_common(fd, filename, native_or_kernel(argv), native_or_kernel(envp), flags, nullptr);
}

// Runs a file that is already open. exec_common takes a reference of its own, so the caller still
// has to release the one it holds.
int do_execve_file(struct file *file, void *argv, void *envp)
{
	return exec_common(AT_FDCWD, nullptr, native_or_kernel(argv), native_or_kernel(envp), 0, file);
}

int compat_do_execve(struct filename *filename, const u32 __user *argv, const u32 __user *envp)
{
	return exec_common(AT_FDCWD, filename, {exec_arg_ptr::compat, argv}, {exec_arg_ptr::compat, envp}, 0,
			   nullptr);
}

int compat_do_execveat(int fd, struct filename *filename, const u32 __user *argv, const u32 __user *envp,
		       int flags)
{
	return exec_common(fd, filename, {exec_arg_ptr::compat, argv}, {exec_arg_ptr::compat, envp}, flags,
			   nullptr);
}

SYSCALL_DEFINE3(execve, const char __user *, filename, const char __user *const __user *, argv,
		const char __user *const __user *, envp)
{
	return exec_common(AT_FDCWD, getname(filename), {exec_arg_ptr::native, argv}, {exec_arg_ptr::native, envp},
			   0, nullptr);
}

SYSCALL_DEFINE5(execveat, int, fd, const char __user *, filename, const char __user *const __user *, argv,
		const char __user *const __user *, envp, int, flags)
{
	// An empty path is refused during the copy from user space unless LOOKUP_EMPTY is given, so
	// AT_EMPTY_PATH has to be translated here as well as in exec_open_at.
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
	return exec_common(fd, getname_flags(filename, lookup_flags, nullptr), {exec_arg_ptr::native, argv},
			   {exec_arg_ptr::native, envp}, flags, nullptr);
}

COMPAT_SYSCALL_DEFINE3(execve, const char __user *, filename, const compat_uptr_t __user *, argv,
		       const compat_uptr_t __user *, envp)
{
	return compat_do_execve(getname(filename), argv, envp);
}

COMPAT_SYSCALL_DEFINE5(execveat, int, fd, const char __user *, filename, const compat_uptr_t __user *, argv,
		       const compat_uptr_t __user *, envp, int, flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
	return compat_do_execveat(fd, getname_flags(filename, lookup_flags, nullptr), argv, envp, flags);
}
