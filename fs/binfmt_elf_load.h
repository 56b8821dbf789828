// The ELF loader, written once over the word size: binfmt_elf.cpp instantiates it for
// 64-bit AArch64 programs, the compat handler for 32-bit Arm ones. A traits type gives
// what differs: the header records, the machine check, the address limits, the platform
// string, the capability words, the extra pages and the register start.
//
// Traits members:
//   ehdr, phdr, word         the records and the stack word
//   PHENT                    the exact program-header entry size
//   TASK_SIZE_, STACK_TOP_, ET_DYN_BASE
//   PLATFORM, PLATFORM_LEN   the platform string with its NUL
//   HAS_MINSIGSTKSZ          whether the vector carries the signal-stack minimum
//   arch_ok(hdr)             the machine (and ABI) check
//   set_personality(exstack) the thread flag and the READ_IMPLIES_EXEC rule
//   additional_pages(bprm, interp), hwcap(), hwcap2(), start(regs, entry, sp), format()
#pragma once

#include "binfmt_elf_parse.h"

#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/uidgid.h>
#include <asm/boot.h>
#include <asm/ptrace.h>
#include <uapi/ombri/auxvec.h>
#include <uapi/ombri/elf.h>
#include <uapi/ombri/mman.h>
#include <uapi/ombri/personality.h>

namespace elf_load {

using elf_parse::ELF_PAGE;
using elf_parse::page_start;
// 0x11140 has offset 0x140 in its page, and page_align takes it up to 0x12000. A value that is
// already aligned stays as it is.
constexpr unsigned long page_offset(unsigned long v) { return v & (ELF_PAGE - 1); }
constexpr unsigned long page_align(unsigned long v) { return (v + ELF_PAGE - 1) & ~(ELF_PAGE - 1); }
// Words in the saved vector (and the most a vector may use).
constexpr unsigned AUXV_WORDS = 46;

// The parse steps read an open file.
inline ssize_t file_read(void *source, void *buf, size_t len, loff_t pos)
{
	return kernel_read(static_cast<struct file *>(source), buf, len, &pos);
}

// Joins the reader and its file, so the parsing code works without knowing about struct file. No
// reference is taken, so the caller has to keep the file open.
inline elf_parse::image file_image(struct file *file) { return {file_read, file}; }

template <typename T> struct loader {
	using ehdr = typename T::ehdr;
	using phdr = typename T::phdr;
	using word = typename T::word;
	using parse = elf_parse::parse<ehdr, phdr>;

	// At or above the task size: a mapping error value or an address user space cannot
	// reach.
	static bool bad_addr(unsigned long x) { return x >= T::TASK_SIZE_; }

	// Translates the ELF permission bits, whose values differ from those mmap takes.
	static int make_prot(u32 p_flags)
	{
		int prot = 0;
		if (p_flags & PF_R)
			prot |= PROT_READ;
		if (p_flags & PF_W)
			prot |= PROT_WRITE;
		if (p_flags & PF_X)
			prot |= PROT_EXEC;
		return prot;
	}

	static bool is_elf(const ehdr *h) { return parse::is_elf(h); }

	// The whole program-header table in one read, or null.
	static phdr *read_phdrs(const ehdr *h, struct file *file) { return parse::read_phdrs(h, file_image(file)); }

	static unsigned long span(const phdr *table, int count) { return parse::span(table, count); }

	// Maps the file pages of one segment and returns the mapping's address or an error value.
	// p_vaddr and p_offset need not be aligned, so both are moved back by pageoff. With p_vaddr
	// 0x10f40, p_offset 0xf40 and p_filesz 0x200, pageoff is 0xf40, size becomes 0x2000 and off is
	// 0.
	static unsigned long map_segment(struct file *file, unsigned long addr, const phdr *eppnt, int prot, int type,
					 unsigned long total_size)
	{
		unsigned long pageoff = page_offset(eppnt->p_vaddr);
		unsigned long size = page_align((unsigned long)eppnt->p_filesz + pageoff);
		unsigned long off = (unsigned long)eppnt->p_offset - pageoff;
		addr = page_start(addr);
		// A segment with no file bytes that starts on a page boundary has nothing to map here, and
		// mmap refuses a zero length. Its memory comes from the bss handling.
		if (!size)
			return addr;
		unsigned long map_addr;
		if (total_size) {
			total_size = page_align(total_size);
			map_addr = vm_mmap(file, addr, total_size, (unsigned long)prot, (unsigned long)type, off);
			// The whole image's span is reserved in one place; the rest of it is given
			// back for the later fixed segments to land in.
			if (!bad_addr(map_addr))
				vm_munmap(map_addr + size, total_size - size);
		} else {
			map_addr = vm_mmap(file, addr, size, (unsigned long)prot, (unsigned long)type, off);
		}
		return map_addr;
	}

	// Maps the zero pages past the last file page and puts the heap behind them. For bss from
	// 0x11140 to 0x13010 that is 0x12000 to 0x14000; the rest of the page at 0x11000 is left to
	// pad_zero. When both ends round to the same page nothing is mapped, but the heap is still
	// placed.
	static int set_brk(unsigned long start, unsigned long end, int prot)
	{
		start = page_align(start);
		end = page_align(end);
		if (end > start) {
			int error = vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
			if (error)
				return error;
		}
		current->mm->start_brk = current->mm->brk = end;
		return 0;
	}

	// Zeroes from elf_bss to the end of its page: the file's bytes past the segment.
	static int pad_zero(unsigned long elf_bss)
	{
		unsigned long nbyte = page_offset(elf_bss);
		if (nbyte) {
			nbyte = ELF_PAGE - nbyte;
			if (clear_user((void __user *)elf_bss, nbyte))
				return -EFAULT;
		}
		return 0;
	}

	// Maps the interpreter and returns how far it was moved, not its entry point, which the caller
	// adds. Failures come back as error values that bad_addr catches. no_base is the main
	// program's own bias.
	static unsigned long load_interp(const ehdr *interp_ehdr, struct file *interpreter, unsigned long no_base,
					 const phdr *interp_phdata)
	{
		unsigned long load_addr = 0, elf_bss = 0, last_bss = 0;
		bool load_addr_set = false;
		int bss_prot = 0;
		if (!parse::loadable_kind(interp_ehdr) || !T::arch_ok(interp_ehdr) ||
		    !interpreter->f_op->mmap)
			return ~0UL;
		unsigned long total_size = span(interp_phdata, interp_ehdr->e_phnum);
		if (!total_size)
			return (unsigned long)-EINVAL;
		const phdr *eppnt = interp_phdata;
		for (int i = 0; i < interp_ehdr->e_phnum; i++, eppnt++) {
			if (eppnt->p_type != PT_LOAD)
				continue;
			int elf_type = MAP_PRIVATE | MAP_DENYWRITE;
			int prot = make_prot(eppnt->p_flags);
			unsigned long vaddr = eppnt->p_vaddr;
			// Once the first segment has a place, the others must keep their exact distance from
			// it. Before that, if the program itself was moved, -vaddr brings the requested
			// address to 0 and leaves the choice to mmap.
			if (interp_ehdr->e_type == ET_EXEC || load_addr_set)
				elf_type |= MAP_FIXED;
			else if (no_base && interp_ehdr->e_type == ET_DYN)
				load_addr = -vaddr;
			unsigned long map_addr =
				map_segment(interpreter, load_addr + vaddr, eppnt, prot, elf_type, total_size);
			// Only the first mapping reserves the whole span; the later ones map just their own
			// size into the hole it left.
			total_size = 0;
			if (bad_addr(map_addr))
				return map_addr;
			if (!load_addr_set && interp_ehdr->e_type == ET_DYN) {
				// mmap had the last word on the address, so the real distance is taken from its
				// answer.
				load_addr = map_addr - page_start(vaddr);
				load_addr_set = true;
			}
			if (!parse::segment_fits(eppnt, load_addr, T::TASK_SIZE_))
				return (unsigned long)-ENOMEM;
			unsigned long k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
			if (k > elf_bss)
				elf_bss = k;
			k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
			// The segment reaching highest also decides whether the bss pages are executable.
			if (k > last_bss) {
				last_bss = k;
				bss_prot = prot;
			}
		}
		// The last page of file data is cleared even when no bss follows it.
		if (pad_zero(elf_bss))
			return (unsigned long)-EFAULT;
		elf_bss = page_align(elf_bss);
		last_bss = page_align(last_bss);
		if (last_bss > elf_bss) {
			int error = vm_brk_flags(elf_bss, last_bss - elf_bss, (bss_prot & PROT_EXEC) ? VM_EXEC : 0);
			if (error)
				return (unsigned long)(long)error;
		}
		return load_addr;
	}

	// sp moves on even after a fault, so the callers must stop at the first error.
	static int put_word(word v, word __user *&sp)
	{
		int err = put_user(v, sp);
		sp++;
		return err;
	}

	// Pointers to count strings starting at *p (walked through user memory), then a NULL.
	static int put_strings(word __user *&sp, unsigned long &p, int count)
	{
		while (count-- > 0) {
			if (put_word((word)p, sp))
				return -EFAULT;
			// The length includes the NUL, and 0 means a fault, so p lands on the next string. As
			// p is a reference, the caller learns where the strings ended.
			long len = strnlen_user((const char __user *)p, MAX_ARG_STRLEN);
			if (!len || (unsigned long)len > MAX_ARG_STRLEN)
				return -EINVAL;
			p += (unsigned long)len;
		}
		return put_word(0, sp) ? -EFAULT : 0;
	}

	static word user_id(u32 v, int overflow) { return (word)(v == (u32)-1 ? (u32)overflow : v); }

	// Lays out the new stack downwards from bprm->p: the platform string, 16 random bytes, then an
	// aligned table that reads upwards as argc, the argument pointers, NULL, the environment
	// pointers, NULL and the auxiliary vector. The strings are already in place, so only pointers
	// to them are written. Leaves the final stack pointer in bprm->p.
	static int build_stack(struct ombri_binprm *bprm, const ehdr *exec, unsigned long load_addr,
			       unsigned long interp_load_addr, unsigned long e_entry)
	{
		struct mm_struct *mm = current->mm;
		unsigned long p = arch_align_stack(bprm->p);

		unsigned long u_platform = p - T::PLATFORM_LEN;
		if (copy_to_user((void __user *)u_platform, T::PLATFORM, T::PLATFORM_LEN))
			return -EFAULT;
		p = u_platform;
		// The program's own seed (AT_RANDOM).
		u8 k_rand_bytes[16];
		get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
		unsigned long u_rand_bytes = p - sizeof(k_rand_bytes);
		if (copy_to_user((void __user *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
			return -EFAULT;

		// Always 46 unsigned longs in bytes: 46 entries of 64 bits or 92 of 32. The pushes below
		// come to at most 22 pairs, 44 entries, and the zeros after them read as AT_NULL.
		word elf_info[AUXV_WORDS * sizeof(unsigned long) / sizeof(word)] = {};
		unsigned ei = 0;
		auto pair = [&](word id, word val) {
			elf_info[ei++] = id;
			elf_info[ei++] = val;
		};
		const struct cred *cred = current_cred();
		pair(AT_SYSINFO_EHDR, (word)(unsigned long)mm->context.vdso);
		if (T::HAS_MINSIGSTKSZ) {
			if (T::minsigstksz())
				pair(AT_MINSIGSTKSZ, (word)T::minsigstksz());
			else
				pair(AT_IGNORE, 0);
		}
		pair(AT_HWCAP, (word)T::hwcap());
		pair(AT_PAGESZ, (word)ELF_PAGE);
		pair(AT_CLKTCK, 100);
		// load_addr is where file offset 0 would lie in memory. With it at 0x10000 and e_phoff 64,
		// the interpreter finds the headers at 0x10040.
		pair(AT_PHDR, (word)(load_addr + exec->e_phoff));
		pair(AT_PHENT, (word)sizeof(phdr));
		pair(AT_PHNUM, exec->e_phnum);
		// Zero when the program has no interpreter.
		pair(AT_BASE, (word)interp_load_addr);
		pair(AT_FLAGS, 0);
		pair(AT_ENTRY, (word)e_entry);
		pair(AT_UID, user_id(cred->uid.val, overflowuid));
		pair(AT_EUID, user_id(cred->euid.val, overflowuid));
		pair(AT_GID, user_id(cred->gid.val, overflowgid));
		pair(AT_EGID, user_id(cred->egid.val, overflowgid));
		pair(AT_SECURE, bprm->secureexec);
		pair(AT_RANDOM, (word)u_rand_bytes);
		pair(AT_HWCAP2, (word)T::hwcap2());
		pair(AT_EXECFN, (word)bprm->exec);
		pair(AT_PLATFORM, (word)u_platform);
		if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
			pair(AT_EXECFD, bprm->interp_data);
		pair(AT_NULL, 0);
		static_assert(sizeof(elf_info) == sizeof(mm->saved_auxv), "the saved vector");
		// The core writer takes its NT_AUXV note from this copy.
		memcpy(mm->saved_auxv, elf_info, sizeof(elf_info));

		// The 3 are argc itself and the two NULLs: 2 arguments and 3 environment strings need 8
		// words. The mask keeps the stack pointer 16-byte aligned, as AArch64 requires.
		unsigned long items = (unsigned long)bprm->argc + (unsigned long)bprm->envc + 3;
		unsigned long sp = (u_rand_bytes - ei * sizeof(word) - items * sizeof(word)) & ~15UL;
		bprm->p = sp;

		down_read(&mm->mmap_sem);
		// The table can reach below the current bottom of the stack area, so the area is grown
		// before anything is written there.
		struct vm_area_struct *vma = find_extend_vma(mm, bprm->p);
		up_read(&mm->mmap_sem);
		if (!vma)
			return -EFAULT;

		word __user *usp = (word __user *)sp;
		if (put_word((word)bprm->argc, usp))
			return -EFAULT;
		unsigned long str = mm->arg_start;
		int err = put_strings(usp, str, bprm->argc);
		if (err)
			return err;
		// The environment strings directly follow the arguments. env_end starts out empty and is
		// corrected once the walk below succeeds.
		mm->arg_end = mm->env_start = mm->env_end = str;
		err = put_strings(usp, str, bprm->envc);
		if (err)
			return err;
		mm->env_end = str;
		if (copy_to_user(usp, elf_info, ei * sizeof(word)))
			return -EFAULT;
		return 0;
	}

	// The two file headers, kept for the length of load; interp is filled only when the program
	// names an interpreter.
	struct work {
		ehdr exec;
		ehdr interp;
	};

	// Works in two halves. Up to flush_old_exec it only reads and checks, so a refusal leaves the
	// calling program intact. After it the old image is gone, and the new one is built in order:
	// stack area, segments, bss and heap, interpreter, extra pages, stack contents, registers.
	static int load(struct ombri_binprm *bprm)
	{
		struct file *interpreter = nullptr;
		phdr *elf_phdata = nullptr, *interp_phdata = nullptr;
		unsigned long load_addr = 0, load_bias = 0, interp_load_addr = 0;
		unsigned long elf_bss = 0, elf_brk = 0, start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
		unsigned long elf_entry, e_entry;
		bool load_addr_set = false, had_interp = false;
		int bss_prot = 0, executable_stack = EXSTACK_DEFAULT, retval;
		const phdr *elf_ppnt;

		work *loc = static_cast<work *>(kmalloc(sizeof(work), GFP_KERNEL));
		if (!loc)
			return -ENOMEM;
		memcpy(&loc->exec, bprm->buf, sizeof(ehdr));
		const ehdr *hdr = &loc->exec;

		retval = -ENOEXEC;
		if (!parse::loadable_kind(hdr) || !T::arch_ok(hdr) ||
		    !bprm->file->f_op->mmap)
			goto out;
		elf_phdata = read_phdrs(hdr, bprm->file);
		if (!elf_phdata)
			goto out;

		{
			char *interp_name;
			// Success with a null name means the program has no interpreter.
			retval = parse::read_interp_name(elf_phdata, hdr->e_phnum, file_image(bprm->file), &interp_name);
			if (retval)
				goto out_free_ph;
			if (interp_name) {
				interpreter = open_exec(interp_name);
				kfree(interp_name);
				// Taken before the test so that an error is already in place; for a good pointer
				// the value means nothing and is overwritten below.
				retval = (int)PTR_ERR(interpreter);
				if (IS_ERR(interpreter)) {
					interpreter = nullptr;
					goto out_free_ph;
				}
				// An interpreter the caller cannot read makes the new image undumpable.
				would_dump(bprm, interpreter);
				loff_t pos = 0;
				ssize_t n = kernel_read(interpreter, &loc->interp, sizeof(ehdr), &pos);
				if (n != (ssize_t)sizeof(ehdr)) {
					retval = n < 0 ? (int)n : -EIO;
					goto out_free_dentry;
				}
			}
		}
		executable_stack = parse::exec_stack(elf_phdata, hdr->e_phnum);

		if (interpreter) {
			// Stands for all the checks in this block, including a header table that cannot be
			// read.
			retval = -ELIBBAD;
			if (!is_elf(&loc->interp) || !T::arch_ok(&loc->interp))
				goto out_free_dentry;
			interp_phdata = read_phdrs(&loc->interp, interpreter);
			if (!interp_phdata)
				goto out_free_dentry;
		}

		// The point of no return: from here on a failure cannot go back to the old program.
		retval = flush_old_exec(bprm);
		if (retval)
			goto out_free_dentry;

		// Has to come before the first mapping, because READ_IMPLIES_EXEC changes the protection
		// mmap gives.
		T::set_personality(executable_stack);
		if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
			current->flags |= PF_RANDOMIZE;
		setup_new_exec(bprm);
		install_exec_creds(bprm);

		retval = setup_arg_pages(bprm, randomize_stack_top(T::STACK_TOP_), executable_stack);
		if (retval < 0)
			goto out_free_dentry;

		elf_ppnt = elf_phdata;
		for (int i = 0; i < hdr->e_phnum; i++, elf_ppnt++) {
			if (elf_ppnt->p_type != PT_LOAD)
				continue;
			if (unlikely(elf_brk > elf_bss)) {
				// An earlier segment's bss lies below this one: map it now.
				retval = set_brk(elf_bss + load_bias, elf_brk + load_bias, bss_prot);
				if (retval)
					goto out_free_dentry;
				unsigned long nbyte = page_offset(elf_bss);
				if (nbyte) {
					nbyte = ELF_PAGE - nbyte;
					if (nbyte > elf_brk - elf_bss)
						nbyte = elf_brk - elf_bss;
					// Odd segment protections can make this fail: it is allowed to.
					(void)clear_user((void __user *)(elf_bss + load_bias), nbyte);
				}
			}
			int elf_prot = make_prot(elf_ppnt->p_flags);
			int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
			unsigned long vaddr = elf_ppnt->p_vaddr;
			unsigned long total_size = 0;
			// A fixed-address program, or any segment after the first, has its place decided. Only
			// the first segment of a movable one picks the bias and reserves the whole span.
			if (hdr->e_type == ET_EXEC || load_addr_set) {
				elf_flags |= MAP_FIXED;
			} else {
				if (interpreter) {
					load_bias = T::ET_DYN_BASE;
					if (current->flags & PF_RANDOMIZE)
						load_bias += arch_mmap_rnd();
					elf_flags |= MAP_FIXED;
				} else {
					load_bias = 0;
				}
				// Makes the first segment land on the chosen base whatever its own address: with
				// vaddr 0 and no random part, 0x5555555555 becomes 0x5555555000.
				load_bias = page_start(load_bias - vaddr);
				total_size = span(elf_phdata, hdr->e_phnum);
				if (!total_size) {
					retval = -EINVAL;
					goto out_free_dentry;
				}
			}
			unsigned long error =
				map_segment(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, total_size);
			if (bad_addr(error)) {
				retval = IS_ERR_VALUE(error) ? (int)(long)error : -EINVAL;
				goto out_free_dentry;
			}
			if (!load_addr_set) {
				load_addr_set = true;
				load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
				if (hdr->e_type == ET_DYN) {
					// Adds nothing when the address was forced. Without an interpreter the bias
					// was chosen so the request was near 0, and this moves it to where mmap really
					// put the image.
					load_bias += error - page_start(load_bias + vaddr);
					load_addr += load_bias;
				}
			}
			// All the limits are gathered in the file's own addresses and moved by load_bias once,
			// after the loop.
			unsigned long k = elf_ppnt->p_vaddr;
			if (k < start_code)
				start_code = k;
			if (start_data < k)
				start_data = k;
			if (!parse::segment_fits(elf_ppnt, 0, T::TASK_SIZE_)) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
			if (k > elf_bss)
				elf_bss = k;
			if ((elf_ppnt->p_flags & PF_X) && end_code < k)
				end_code = k;
			if (end_data < k)
				end_data = k;
			k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
			// When elf_brk ends up above elf_bss, the difference is memory with no bytes in the
			// file.
			if (k > elf_brk) {
				bss_prot = elf_prot;
				elf_brk = k;
			}
		}

		e_entry = hdr->e_entry + load_bias;
		elf_bss += load_bias;
		elf_brk += load_bias;
		start_code += load_bias;
		end_code += load_bias;
		start_data += load_bias;
		end_data += load_bias;

		retval = set_brk(elf_bss, elf_brk, bss_prot);
		if (retval)
			goto out_free_dentry;
		// A read-only last segment with bss cannot be cleared: the exec fails here.
		if (likely(elf_bss != elf_brk) && unlikely(pad_zero(elf_bss))) {
			retval = -EFAULT;
			goto out_free_dentry;
		}

		// Remembered here because interpreter is cleared once its file is released, so that the
		// cleanup path cannot release it twice.
		had_interp = interpreter != nullptr;
		if (interpreter) {
			elf_entry = load_interp(&loc->interp, interpreter, load_bias, interp_phdata);
			// An error value must not have the entry point added, or it could turn into an address
			// that looks usable.
			if (!IS_ERR_VALUE(elf_entry)) {
				interp_load_addr = elf_entry;
				elf_entry += loc->interp.e_entry;
			}
			if (bad_addr(elf_entry)) {
				retval = IS_ERR_VALUE(elf_entry) ? (int)(long)elf_entry : -EINVAL;
				goto out_free_dentry;
			}
			allow_write_access(interpreter);
			fput(interpreter);
			interpreter = nullptr;
		} else {
			elf_entry = e_entry;
			if (bad_addr(elf_entry)) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
		}

		// The tables are done with, so the failures below go straight to out, which frees only
		// loc.
		kfree(interp_phdata);
		interp_phdata = nullptr;
		kfree(elf_phdata);
		elf_phdata = nullptr;

		set_binfmt(T::format());
		retval = T::additional_pages(bprm, had_interp);
		if (retval < 0)
			goto out;
		retval = build_stack(bprm, hdr, load_addr, interp_load_addr, e_entry);
		if (retval < 0)
			goto out;

		{
			struct mm_struct *mm = current->mm;
			mm->end_code = end_code;
			mm->start_code = start_code;
			mm->start_data = start_data;
			mm->end_data = end_data;
			mm->start_stack = bprm->p;
			// Heap randomisation needs the stronger setting, above 1. arch_randomize_brk starts
			// from the brk already stored in mm, so the base has to be set first.
			if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
				// A program that is its own loader starts its heap from the shared base.
				if (hdr->e_type == ET_DYN && !interp_load_addr)
					mm->brk = mm->start_brk = T::ET_DYN_BASE;
				mm->brk = mm->start_brk = arch_randomize_brk(mm);
			}
			// Some old programs read through null pointers and ask by personality for a readable
			// page at address 0. Failing to map it does not fail the exec.
			if (current->personality & MMAP_PAGE_ZERO)
				(void)vm_mmap(nullptr, 0, ELF_PAGE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
		}
		finalize_exec(bprm);
		// Starts in the interpreter if there is one; it finds the program's own entry through
		// AT_ENTRY.
		T::start(current_pt_regs(), elf_entry, bprm->p);
		retval = 0;
	out:
		kfree(loc);
		return retval;
	// The labels fall through from the most held to the least: interpreter table and file, program
	// table, then loc at out.
	out_free_dentry:
		kfree(interp_phdata);
		if (interpreter) {
			allow_write_access(interpreter);
			fput(interpreter);
		}
	out_free_ph:
		kfree(elf_phdata);
		goto out;
	}
};

} // namespace elf_load
