// The ELF core writers of the 64-bit and 32-bit Arm formats: the file header, a note segment
// that tells a debugger about the process and each of its threads, and one load segment per
// memory area with the bytes the dump filter selects. The other threads are parked by
// do_coredump, so the areas and the threads' records hold still while they are written.
#include <ombri/coredump.h>

#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel_stat.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/page_alloc.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/regset.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal_compat.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/time64.h>
#include <ombri/uaccess.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/auxvec.h>
#include <uapi/ombri/elfcore.h>
#include <uapi/ombri/ptrace.h>

namespace {

// Unit of dumped memory, alignment of the first data byte in the file, and the page size reported
// in the files note.
constexpr unsigned long CORE_PAGE = 4096;
// Size of the NT_SIGINFO data for both word sizes.
constexpr size_t SIGINFO_USER_SIZE = 128;
// The mapped-files table gives up past this size rather than hold the dump.
constexpr size_t FILES_NOTE_MAX = 4UL << 20;

// A note waiting to be written. The struct does not say who owns data: some notes point into
// larger records and others own a buffer, and free_note_info knows which is which. For register
// sets and the files note, a null data means the note is left out.
struct memelfnote {
	const char *name;
	unsigned int type;
	unsigned int datasz;
	void *data;
};

// Has to agree byte for byte with what writenote emits, because the sum becomes p_filesz of the
// note segment and decides where the memory contents start. A "CORE" note with 128 bytes of data
// takes 12 for the header, 5 rounded up to 8 for the name, and 128, so 148 in all.
size_t notesize(const struct memelfnote *en)
{
	return sizeof(Elf64_Nhdr) + ALIGN(strlen(en->name) + 1, 4) + ALIGN(en->datasz, 4);
}

// Nonzero on success, following dump_emit. n_namesz and n_descsz hold the unpadded lengths, the
// name's with its NUL, and dump_align adds the padding. Elf64_Nhdr serves the 32-bit dump too,
// since a note header is three 32-bit fields in either class.
int writenote(const struct memelfnote *men, struct coredump_params *cprm)
{
	Elf64_Nhdr en;
	en.n_namesz = (u32)strlen(men->name) + 1;
	en.n_descsz = men->datasz;
	en.n_type = men->type;
	return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, (int)en.n_namesz) && dump_align(cprm, 4) &&
	       dump_emit(cprm, men->data, (int)men->datasz) && dump_align(cprm, 4);
}

void fill_note(struct memelfnote *note, const char *name, unsigned int type, unsigned int sz, void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

// One memory area as seen at a single moment. core_write fills these once and uses them for both
// the program headers and the data, so the two passes cannot disagree about an area's size.
struct core_vma_metadata {
	unsigned long start, end, flags, dump_size;
};

// ---- The two word sizes. ----

struct core64 {
	using ehdr = Elf64_Ehdr;
	using phdr = Elf64_Phdr;
	using shdr = Elf64_Shdr;
	using word = u64;
	using prstatus = struct elf_prstatus;
	using prpsinfo = struct elf_prpsinfo;
	using timeval = struct core_timeval64;
	using uid_type = u32;
	static constexpr unsigned char CLASS = ELFCLASS64;

	static void fill_siginfo(void *buf, const kernel_siginfo_t *info)
	{
		// The user layout is the kernel's 48 bytes, zero-padded to 128.
		memset(buf, 0, SIGINFO_USER_SIZE);
		memcpy(buf, info, sizeof(*info));
	}
	// All ones is the invalid id, so the overflow id is reported in its place.
	static u32 uid_of(u32 id) { return id == (u32)-1 ? (u32)overflowuid : id; }
	static u32 gid_of(u32 id) { return id == (u32)-1 ? (u32)overflowgid : id; }
};

// Offers the same names as core64, which is what lets every template below serve both formats. The
// compat records have narrower words, times and ids, hence the casts through these types.
struct core32 {
	using ehdr = Elf32_Ehdr;
	using phdr = Elf32_Phdr;
	using shdr = Elf32_Shdr;
	using word = u32;
	using prstatus = struct compat_elf_prstatus;
	using prpsinfo = struct compat_elf_prpsinfo;
	using timeval = struct core_timeval32;
	using uid_type = u16;
	static constexpr unsigned char CLASS = ELFCLASS32;

	static void fill_siginfo(void *buf, const kernel_siginfo_t *info)
	{
		static_assert(sizeof(compat_siginfo_t) == SIGINFO_USER_SIZE, "the 32-bit siginfo is 128 bytes too");
		// A plain copy would not do: the kernel's record holds 64-bit pointers where the 32-bit
		// layout has 32-bit ones.
		copy_siginfo_to_external32(static_cast<compat_siginfo_t *>(buf), info);
	}
	// 16 bits hold fewer ids: those that do not fit read as the overflow id too.
	static u16 uid_of(u32 id) { return id == (u32)-1 || id >= 65536 ? (u16)overflowuid : (u16)id; }
	// Group 1000 passes unchanged, while 70000 becomes overflowgid. A bare cast would turn it into
	// 70000 - 65536 = 4464, the id of some other group.
	static u16 gid_of(u32 id) { return id == (u32)-1 || id >= 65536 ? (u16)overflowgid : (u16)id; }
};

// The casts take their type from the target's own fields, so the same code fills either record.
template <typename C> typename C::timeval to_timeval(u64 ns)
{
	struct __kernel_old_timeval tv = ns_to_kernel_old_timeval((s64)ns);
	typename C::timeval out;
	out.tv_sec = (decltype(out.tv_sec))tv.tv_sec;
	out.tv_usec = (decltype(out.tv_usec))tv.tv_usec;
	return out;
}

// One thread's share of the notes. The prstatus record lives inside the struct and notes[0] points
// at it, while later entries own separately allocated buffers. The trailing array gets its room
// when fill_note_info allocates the struct.
template <typename C> struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	typename C::prstatus prstatus;
	struct memelfnote notes[];
};

// Everything the note segment will hold, collected before the first byte is written because the
// file's offsets depend on its size. The list at thread starts with the dumper. signote points at
// csigdata in this same struct, so the struct must stay where it is once filled, and auxv points
// into the mm.
template <typename C> struct elf_note_info {
	struct elf_thread_core_info<C> *thread;
	struct memelfnote psinfo;
	struct memelfnote signote;
	struct memelfnote auxv;
	struct memelfnote files;
	u8 csigdata[SIGINFO_USER_SIZE];
	// Sum of notesize over the notes that will be written; a note left out must not be counted.
	size_t size;
	int thread_notes;
};

template <typename C> void fill_prstatus(typename C::prstatus *prstatus, struct task_struct *p, long signr)
{
	// Every thread's record carries the signal the dump is for, not just that of the thread which
	// took it.
	prstatus->pr_info.si_signo = prstatus->pr_cursig = (short)signr;
	prstatus->pr_sigpend = (typename C::word)p->pending.signal.sig[0];
	prstatus->pr_sighold = (typename C::word)p->blocked.sig[0];
	// real_parent can change when the parent exits; the RCU read lock keeps the task valid while
	// its pid is read.
	rcu_read_lock();
	prstatus->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	prstatus->pr_pid = task_pid_vnr(p);
	prstatus->pr_pgrp = task_pgrp_vnr(p);
	prstatus->pr_sid = __task_pid_nr_ns(p, PIDTYPE_SID, nullptr);
	if (thread_group_leader(p)) {
		// The leader speaks for the whole group's time.
		struct task_cputime cputime;
		thread_group_cputime(p, &cputime);
		prstatus->pr_utime = to_timeval<C>(cputime.utime);
		prstatus->pr_stime = to_timeval<C>(cputime.stime);
	} else {
		u64 utime, stime;
		// Any other thread reports only its own time.
		task_cputime_adjusted(p, &utime, &stime);
		prstatus->pr_utime = to_timeval<C>(utime);
		prstatus->pr_stime = to_timeval<C>(stime);
	}
	prstatus->pr_cutime = to_timeval<C>(p->signal->cutime);
	prstatus->pr_cstime = to_timeval<C>(p->signal->cstime);
}

// Reads the arguments through the current address space, so mm has to be current's even when p is
// another thread. Only that copy can fail. The caller ignores the result, and the memset leaves
// the fields after the arguments zero in that case.
template <typename C> int fill_psinfo(typename C::prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	memset(psinfo, 0, sizeof(*psinfo));
	unsigned long len = mm->arg_end - mm->arg_start;
	// With the bounds reversed the unsigned difference wraps to a huge length, so this counts as
	// no arguments.
	if (mm->arg_end < mm->arg_start)
		len = 0;
	// Keeps the last byte for the NUL: a field of 80 bytes would take at most 79 of the arguments.
	if (len >= sizeof(psinfo->pr_psargs))
		len = sizeof(psinfo->pr_psargs) - 1;
	if (copy_from_user(psinfo->pr_psargs, (const char __user *)mm->arg_start, len))
		return -EFAULT;
	// The arguments are NUL-separated; a reader wants one line.
	for (unsigned long i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	rcu_read_lock();
	psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	psinfo->pr_pid = task_pid_vnr(p);
	psinfo->pr_pgrp = task_pgrp_vnr(p);
	psinfo->pr_sid = __task_pid_nr_ns(p, PIDTYPE_SID, nullptr);

	// The lowest set bit of the state picks the letter. State 0 gives index 0, R; state 1 gives
	// index 1, S; state 2 gives index 2, D; state 4 gives index 3, T. An index past the six
	// letters prints a dot.
	long state = READ_ONCE(p->state);
	int i = state ? __builtin_ctzl((unsigned long)state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = (char)task_nice(p);
	psinfo->pr_flag = (decltype(psinfo->pr_flag))p->flags;
	// p may be a different thread from the one dumping, and another task's credentials may only be
	// followed under the RCU read lock.
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	psinfo->pr_uid = C::uid_of(from_kuid_munged(cred->user_ns, cred->uid));
	psinfo->pr_gid = C::gid_of(from_kgid_munged(cred->user_ns, cred->gid));
	rcu_read_unlock();
	memcpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
	return 0;
}

// The mapped files: count, page size, a (start, end, page offset) triple per file-backed
// area, then their paths. false leaves the note out.
template <typename C> bool fill_files_note(struct memelfnote *note, struct mm_struct *mm)
{
	using word = typename C::word;
	// An upper bound on the number of triples, since areas without a file are skipped. Space is
	// set aside for all of them and the unused part is closed up at the end.
	unsigned int count = (unsigned int)mm->map_count;
	if (count >= 65536)
		return false;
	// First guess of 64 bytes per area: with 64-bit words a triple takes 24, which leaves about 40
	// for the path. 100 areas ask for 6400 bytes, rounded up to 8192.
	size_t size = ALIGN((size_t)count * 64, CORE_PAGE);
	if (!size)
		return false;
	for (;;) {
		if (size >= FILES_NOTE_MAX)
			return false;
		word *data = static_cast<word *>(kvmalloc(size, GFP_KERNEL));
		if (!data)
			return false;
		// The first two words are kept for the count, known only after the walk, and the page
		// size.
		word *start_end_ofs = data + 2;
		char *name_base = reinterpret_cast<char *>(&start_end_ofs[3 * count]);
		char *name_curpos = name_base;
		size_t remaining = size - (size_t)(name_curpos - reinterpret_cast<char *>(data));
		bool too_small = false;
		count = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			struct file *file = vma->vm_file;
			if (!file)
				continue;
			char *filename = file_path(file, name_curpos, (int)remaining);
			// Running out of room restarts the whole table with a larger buffer. Any other error
			// drops just this area.
			if (IS_ERR(filename)) {
				if (PTR_ERR(filename) == -ENAMETOOLONG) {
					too_small = true;
					break;
				}
				continue;
			}
			// file_path writes from the end of the space: move the name to its front.
			size_t n = strlen(filename) + 1;
			memmove(name_curpos, filename, n);
			name_curpos += n;
			remaining -= n;
			*start_end_ofs++ = (word)vma->vm_start;
			*start_end_ofs++ = (word)vma->vm_end;
			*start_end_ofs++ = (word)vma->vm_pgoff;
			count++;
		}
		// Grows by a quarter, so 8192 becomes 10240, until the size check at the top of the loop
		// gives up. count was reused as a running counter and must be reloaded, because it decides
		// where the names begin.
		if (too_small) {
			kvfree(data);
			size = size * 5 / 4;
			count = (unsigned int)mm->map_count;
			continue;
		}
		data[0] = count;
		data[1] = CORE_PAGE;
		// Areas without a file left their triples unused: close the gap before the names.
		unsigned int n = (unsigned int)mm->map_count - count;
		// With 64-bit words, 10 areas of which 7 have files leave n = 3, so the names move down by
		// 3 * 3 * 8 = 72 bytes and start right behind the seventh triple, where a reader looks for
		// them.
		if (n) {
			size_t shift_bytes = n * 3 * sizeof(word);
			memmove(name_base - shift_bytes, name_base, (size_t)(name_curpos - name_base));
			name_curpos -= shift_bytes;
		}
		size_t used = (size_t)(name_curpos - reinterpret_cast<char *>(data));
		fill_note(note, "CORE", NT_FILE, (unsigned int)used, data);
		return true;
	}
}

// Fills one thread's prstatus and a note for each further register set that has something to say,
// adding their sizes to *total. Returns false only when an allocation fails; the buffers attached
// so far are then left for free_note_info.
template <typename C>
bool fill_thread_core_info(struct elf_thread_core_info<C> *t, const struct user_regset_view *view, long signr,
			   size_t *total)
{
	fill_prstatus<C>(&t->prstatus, t->task, signr);
	const struct user_regset *gpr = &view->regsets[0];
	if (gpr->writeback)
		gpr->writeback(t->task, gpr, 1);
	size_t gpr_size = regset_size(t->task, gpr);
	// The whole set is read into a scratch buffer and only what pr_reg can hold is copied, so a
	// larger set does not run over the rest of the record.
	if (gpr_size > sizeof(t->prstatus.pr_reg))
		gpr_size = sizeof(t->prstatus.pr_reg);
	void *greg = kzalloc(regset_size(t->task, gpr), GFP_KERNEL);
	if (!greg)
		return false;
	// get returns nonzero on failure. pr_reg then keeps the zeros it was allocated with, and the
	// note is still written.
	if (!gpr->get(t->task, gpr, greg))
		memcpy(t->prstatus.pr_reg, greg, gpr_size);
	kfree(greg);
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
	*total += notesize(&t->notes[0]);

	for (unsigned int i = 1; i < view->n; ++i) {
		const struct user_regset *regset = &view->regsets[i];
		if (regset->writeback)
			regset->writeback(t->task, regset, 1);
		if (!regset->core_note_type || !regset->get)
			continue;
		// Zero or less means this thread has nothing in the set, or that asking failed. The
		// entry's data stays null and write_note_info passes over it.
		if (regset->active && regset->active(t->task, regset) <= 0)
			continue;
		unsigned int size = regset_size(t->task, regset);
		void *data = kvzalloc(size, GFP_KERNEL);
		if (!data)
			return false;
		if (regset->get(t->task, regset, data)) {
			kvfree(data);
			continue;
		}
		// Setting pr_fpvalid this late still works: notes[0] points at the record rather than
		// holding a copy, and nothing has been written yet.
		bool fp = regset->core_note_type == NT_PRFPREG;
		if (fp)
			t->prstatus.pr_fpvalid = 1;
		fill_note(&t->notes[i], fp ? "CORE" : "OMBRI", regset->core_note_type, size, data);
		*total += notesize(&t->notes[i]);
	}
	return true;
}

template <typename C>
void fill_elf_header(typename C::ehdr *elf, int segs, u16 machine, u32 flags)
{
	// The section header fields stay zero unless fill_extnum_info sets them afterwards.
	memset(elf, 0, sizeof(*elf));
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[EI_CLASS] = C::CLASS;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_ident[EI_OSABI] = 0;
	elf->e_type = ET_CORE;
	elf->e_machine = machine;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(typename C::ehdr);
	elf->e_flags = flags;
	elf->e_ehsize = sizeof(typename C::ehdr);
	elf->e_phentsize = sizeof(typename C::phdr);
	// core_write passes the count already capped at PN_XNUM, so the cast loses nothing.
	elf->e_phnum = (u16)segs;
}

// Collects all the notes and fills the file header without writing anything. On false, info is
// only partly filled but still fit for free_note_info, which relies on core_write having zeroed it
// first.
template <typename C>
bool fill_note_info(typename C::ehdr *elf, int phdrs, struct elf_note_info<C> *info, const kernel_siginfo_t *siginfo,
		    struct core_state *core_state)
{
	struct task_struct *dump_task = current;
	// The dumper's view is used for every thread, so all of them are described in the same word
	// size as the file header.
	const struct user_regset_view *view = task_user_regset_view(dump_task);
	info->size = 0;
	info->thread = nullptr;
	info->files.data = nullptr;

	auto *psinfo = static_cast<typename C::prpsinfo *>(kmalloc(sizeof(typename C::prpsinfo), GFP_KERNEL));
	if (!psinfo) {
		info->psinfo.data = nullptr;
		return false;
	}
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

	info->thread_notes = 0;
	for (unsigned int i = 0; i < view->n; ++i)
		if (view->regsets[i].core_note_type != 0)
			++info->thread_notes;
	// notes[0] is handled as the prstatus note everywhere below, which holds only if set 0 is the
	// general registers.
	if (WARN_ON_ONCE(info->thread_notes == 0) || WARN_ON_ONCE(view->regsets[0].core_note_type != NT_PRSTATUS))
		return false;

	fill_elf_header<C>(elf, phdrs, view->e_machine, view->e_flags);

	// The dumper first, then the parked threads (each inserted right after it).
	for (struct core_thread *ct = &core_state->dumper; ct; ct = ct->next) {
		size_t bytes = sizeof(struct elf_thread_core_info<C>) + (size_t)info->thread_notes * sizeof(struct memelfnote);
		auto *t = static_cast<struct elf_thread_core_info<C> *>(kzalloc(bytes, GFP_KERNEL));
		if (unlikely(!t))
			return false;
		t->task = ct->task;
		// The dumper takes the head of the list and each later thread goes in right behind it: D,
		// A, B in the core state come out as D, B, A.
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}

	for (struct elf_thread_core_info<C> *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info<C>(t, view, siginfo->si_signo, &info->size))
			return false;

	// The leader stands for the process whichever thread is dumping, while the arguments come from
	// the mm the whole group shares.
	fill_psinfo<C>(psinfo, dump_task->group_leader, dump_task->mm);
	info->size += notesize(&info->psinfo);

	C::fill_siginfo(info->csigdata, siginfo);
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
	info->size += notesize(&info->signote);

	// The saved vector up to and including its AT_NULL pair, in the task's word size.
	static_assert(sizeof(dump_task->mm->saved_auxv) == 46 * sizeof(unsigned long), "the saved vector");
	// build_stack saved the vector in the program's own word size, so it has to be read back
	// through that type and not as unsigned long.
	typename C::word *auxv = reinterpret_cast<typename C::word *>(dump_task->mm->saved_auxv);
	const size_t auxv_bytes = sizeof(dump_task->mm->saved_auxv);
	const unsigned int words = (unsigned int)(auxv_bytes / sizeof(typename C::word));
	unsigned int i = 0;
	// Steps over (id, value) pairs and stops with i on the AT_NULL one, which i + 2 then includes.
	// With 21 pairs the last is at i = 40, giving 42 words. If no AT_NULL is found, the whole
	// array goes out.
	while (i + 1 < words && auxv[i] != AT_NULL)
		i += 2;
	unsigned int auxv_words = i + 2 <= words ? i + 2 : words;
	fill_note(&info->auxv, "CORE", NT_AUXV, auxv_words * (unsigned int)sizeof(typename C::word), auxv);
	info->size += notesize(&info->auxv);

	// This note is optional: failing to build it costs the note and not the dump, and its size is
	// added only when it will be written.
	if (fill_files_note<C>(&info->files, dump_task->mm))
		info->size += notesize(&info->files);
	else
		info->files.data = nullptr;
	return true;
}

// The dumper's prstatus comes first, then the notes about the process, then the dumper's other
// registers; later threads add only their own notes. Debuggers take each NT_PRSTATUS as the start
// of a new thread, so a thread's register notes must directly follow it. The same notes that were
// counted in info->size have to be written here.
template <typename C> bool write_note_info(struct elf_note_info<C> *info, struct coredump_params *cprm)
{
	bool first = true;
	for (struct elf_thread_core_info<C> *t = info->thread; t; t = t->next) {
		if (!writenote(&t->notes[0], cprm))
			return false;
		if (first && !writenote(&info->psinfo, cprm))
			return false;
		if (first && !writenote(&info->signote, cprm))
			return false;
		if (first && !writenote(&info->auxv, cprm))
			return false;
		if (first && info->files.data && !writenote(&info->files, cprm))
			return false;
		for (int i = 1; i < info->thread_notes; ++i)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return false;
		first = false;
	}
	return true;
}

// Copes with a partly filled info. The loop starts at 1 because notes[0] points inside t itself.
// signote and auxv are not freed either, as their data belongs to info and to the mm.
template <typename C> void free_note_info(struct elf_note_info<C> *info)
{
	struct elf_thread_core_info<C> *threads = info->thread;
	while (threads) {
		struct elf_thread_core_info<C> *t = threads;
		threads = t->next;
		for (int i = 1; i < info->thread_notes; ++i)
			kvfree(t->notes[i].data);
		kfree(t);
	}
	kfree(info->psinfo.data);
	kvfree(info->files.data);
}

// Notes are not part of the process's memory, so the addresses and the memory size stay zero.
template <typename C> void fill_elf_note_phdr(typename C::phdr *phdr, size_t sz, loff_t offset)
{
	memset(phdr, 0, sizeof(*phdr));
	phdr->p_type = PT_NOTE;
	phdr->p_offset = (decltype(phdr->p_offset))offset;
	phdr->p_filesz = (decltype(phdr->p_filesz))sz;
}

// For 65535 segments or more, e_phnum holds PN_XNUM and the real count sits in sh_info of a single
// section header placed after all the data. Has to run after fill_elf_header, whose memset would
// wipe these fields.
template <typename C> void fill_extnum_info(typename C::ehdr *elf, typename C::shdr *shdr4extnum, loff_t e_shoff, int segs)
{
	elf->e_shoff = (decltype(elf->e_shoff))e_shoff;
	elf->e_shentsize = sizeof(typename C::shdr);
	elf->e_shnum = 1;
	elf->e_shstrndx = SHN_UNDEF;
	memset(shdr4extnum, 0, sizeof(*shdr4extnum));
	shdr4extnum->sh_type = SHT_NULL;
	shdr4extnum->sh_size = elf->e_shnum;
	shdr4extnum->sh_link = elf->e_shstrndx;
	shdr4extnum->sh_info = (u32)segs;
}

// Writes, in order, the file header, the note program header, one load header per area, the notes,
// padding to a page boundary, the areas' bytes and, for very many areas, one section header. Every
// offset is worked out before the first write, as the output only moves forward. Returns 0 if
// gathering the notes failed, and 1 from then on, even when a later step cuts the dump short.
template <typename C> int core_write(struct coredump_params *cprm)
{
	struct mm_struct *mm = current->mm;
	struct elf_note_info<C> info = {};
	typename C::phdr *phdr4note = nullptr;
	typename C::shdr *shdr4extnum = nullptr;
	struct core_vma_metadata *meta = nullptr;
	int has_dumped = 0;

	auto *elf = static_cast<typename C::ehdr *>(kmalloc(sizeof(typename C::ehdr), GFP_KERNEL));
	if (!elf)
		return 0;

	// One program header per area and one for the notes.
	int segs = mm->map_count + 1;
	// Past what e_phnum holds, the real count goes to the first section header.
	u16 e_phnum = segs >= PN_XNUM ? PN_XNUM : (u16)segs;

	if (!fill_note_info<C>(elf, e_phnum, &info, cprm->siginfo, mm->core_state))
		goto end_coredump;

	// The block below ends the scope of its variables before end_coredump, since C++ does not let
	// a goto jump over an initialisation into the same scope.
	has_dumped = 1;
	{
		loff_t offset = sizeof(typename C::ehdr) + (loff_t)segs * sizeof(typename C::phdr);
		phdr4note = static_cast<typename C::phdr *>(kmalloc(sizeof(*phdr4note), GFP_KERNEL));
		if (!phdr4note)
			goto end_coredump;
		fill_elf_note_phdr<C>(phdr4note, info.size, offset);
		offset += (loff_t)info.size;
		// With 20 areas in the 64-bit format the headers end at 64 + 21 * 56 = 1240. Notes of 3000
		// bytes bring that to 4240, and the data starts at 8192.
		loff_t dataoff = offset = ALIGN(offset, (loff_t)CORE_PAGE);

		int vma_count = mm->map_count;
		meta = static_cast<struct core_vma_metadata *>(
			kvmalloc((size_t)(vma_count ? vma_count : 1) * sizeof(*meta), GFP_KERNEL));
		if (!meta)
			goto end_coredump;
		size_t vma_data_size = 0;
		int n = 0;
		// The bound on n keeps the walk inside the array, which was sized from map_count.
		for (struct vm_area_struct *vma = mm->mmap; vma && n < vma_count; vma = vma->vm_next, ++n) {
			meta[n].start = vma->vm_start;
			meta[n].end = vma->vm_end;
			meta[n].flags = vma->vm_flags;
			meta[n].dump_size = elf_core_area_size(vma, cprm->mm_flags);
			vma_data_size += meta[n].dump_size;
		}
		vma_count = n;
		offset += (loff_t)vma_data_size;

		loff_t e_shoff = offset;
		if (e_phnum == PN_XNUM) {
			shdr4extnum = static_cast<typename C::shdr *>(kmalloc(sizeof(*shdr4extnum), GFP_KERNEL));
			if (!shdr4extnum)
				goto end_coredump;
			fill_extnum_info<C>(elf, shdr4extnum, e_shoff, segs);
		}
		// Back to the first data byte: the load headers hand out file offsets from here, in the
		// order the data loop will write them.
		offset = dataoff;

		if (!dump_emit(cprm, elf, sizeof(*elf)))
			goto end_coredump;
		if (!dump_emit(cprm, phdr4note, sizeof(*phdr4note)))
			goto end_coredump;
		for (int i = 0; i < vma_count; i++) {
			typename C::phdr phdr = {};
			phdr.p_type = PT_LOAD;
			phdr.p_offset = (decltype(phdr.p_offset))offset;
			phdr.p_vaddr = (decltype(phdr.p_vaddr))meta[i].start;
			phdr.p_paddr = 0;
			// Less than p_memsz when the filter cut the area. With 0 the header still tells a
			// debugger that the range was mapped.
			phdr.p_filesz = (decltype(phdr.p_filesz))meta[i].dump_size;
			phdr.p_memsz = (decltype(phdr.p_memsz))(meta[i].end - meta[i].start);
			offset += (loff_t)phdr.p_filesz;
			phdr.p_flags = (meta[i].flags & VM_READ ? PF_R : 0) | (meta[i].flags & VM_WRITE ? PF_W : 0) |
				       (meta[i].flags & VM_EXEC ? PF_X : 0);
			phdr.p_align = CORE_PAGE;
			if (!dump_emit(cprm, &phdr, sizeof(phdr)))
				goto end_coredump;
		}

		if (!write_note_info<C>(&info, cprm))
			goto end_coredump;
		// If the notes ran past the place reserved for the data, the unsigned difference would
		// wrap and every p_offset would be wrong, so the dump stops. Otherwise the gap up to the
		// page boundary is skipped.
		if (cprm->pos > dataoff || !dump_skip(cprm, (size_t)(dataoff - cprm->pos)))
			goto end_coredump;

		for (int i = 0; i < vma_count; i++) {
			unsigned long end = meta[i].start + meta[i].dump_size;
			for (unsigned long addr = meta[i].start; addr < end; addr += CORE_PAGE) {
				// Without a page there is nothing to copy, but the position must still advance by
				// a full page, or all later bytes would sit at the wrong offsets.
				struct page *page = get_dump_page(addr);
				int stop;
				if (page) {
					stop = !dump_emit(cprm, page_address(page), (int)CORE_PAGE);
					put_page(page);
				} else {
					stop = !dump_skip(cprm, CORE_PAGE);
				}
				if (stop)
					goto end_coredump;
			}
		}
		dump_truncate(cprm);

		if (e_phnum == PN_XNUM && !dump_emit(cprm, shdr4extnum, sizeof(*shdr4extnum)))
			goto end_coredump;
	}

// Every path after the first allocation ends here. kfree and kvfree accept null, so the pointers
// not yet set need no check.
end_coredump:
	free_note_info<C>(&info);
	kfree(shdr4extnum);
	kvfree(meta);
	kfree(phdr4note);
	kfree(elf);
	return has_dumped;
}

} // namespace

// Returns how many bytes to dump from the start of the area: all of it, one page, or none. The
// first rule that decides wins, so the order of the tests matters. The last rule reads user
// memory, so the area has to belong to the current address space.
unsigned long elf_core_area_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	auto filter = [mm_flags](int bit) { return (mm_flags & (1UL << bit)) != 0; };

	// Areas that name themselves (the vDSO) are always dumped whole: a debugger needs them.
	if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
		return vma->vm_end - vma->vm_start;
	// Comes after the name test, so an area that names itself is dumped even with this flag.
	if (vma->vm_flags & VM_DONTDUMP)
		return 0;
	if (vma->vm_flags & VM_HUGETLB) {
		bool shared = vma->vm_flags & VM_SHARED;
		if ((shared && filter(MMF_DUMP_HUGETLB_SHARED)) || (!shared && filter(MMF_DUMP_HUGETLB_PRIVATE)))
			return vma->vm_end - vma->vm_start;
		return 0;
	}
	// Device memory: reading it could have side effects.
	if (vma->vm_flags & VM_IO)
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		// A file with no link left counts as anonymous. Shared anonymous memory is backed by such
		// a file, and a mapped file that was deleted falls under the same rule.
		bool anon = file_inode(vma->vm_file)->i_nlink == 0;
		if (anon ? filter(MMF_DUMP_ANON_SHARED) : filter(MMF_DUMP_MAPPED_SHARED))
			return vma->vm_end - vma->vm_start;
		return 0;
	}
	// Set once a private area has pages of its own, for instance after a write to a file mapping.
	// If the filter turns these down, the file rules below still get their say.
	if (vma->anon_vma && filter(MMF_DUMP_ANON_PRIVATE))
		return vma->vm_end - vma->vm_start;
	if (!vma->vm_file)
		return 0;
	if (filter(MMF_DUMP_MAPPED_PRIVATE))
		return vma->vm_end - vma->vm_start;
	// The first page of a mapped ELF file lets a debugger find its build ID.
	if (filter(MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		// An unreadable first page simply counts as not being ELF.
		u32 word = 0;
		if (copy_from_user(&word, (const void __user *)vma->vm_start, sizeof(word)))
			word = 0;
		if (!memcmp(&word, ELFMAG, SELFMAG))
			return CORE_PAGE;
	}
	return 0;
}

int elf_core_write(struct coredump_params *cprm) { return core_write<core64>(cprm); }
int elf_core_compat_write(struct coredump_params *cprm) { return core_write<core32>(cprm); }
