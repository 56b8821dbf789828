// The ELF loader's reading of a program before anything is mapped, over either word size:
// the header's kind, the program-header table, the interpreter's name, the stack's
// executability, the span of the loadable segments and each segment's bounds. It reads the
// image through a reader callback, so the same steps run over an open file in the loader
// (binfmt_elf_load.h) and over a buffer in the fuzz target of the host build.
#pragma once

#include <ombri/binfmts.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/elf.h>

namespace elf_parse {

constexpr unsigned long ELF_PAGE = 4096;
constexpr unsigned long page_start(unsigned long v) { return v & ~(ELF_PAGE - 1); }

// Reads len bytes at pos of the image into buf: the count read or a negative error.
using reader = ssize_t (*)(void *source, void *buf, size_t len, loff_t pos);

// Where the image's bytes come from.
struct image {
	reader read;
	void *source;
};

template <typename ehdr, typename phdr> struct parse {
	static bool is_elf(const ehdr *h) { return memcmp(h->e_ident, ELFMAG, SELFMAG) == 0; }

	// A program or interpreter of a kind the loader maps (the machine is the caller's).
	static bool loadable_kind(const ehdr *h) { return is_elf(h) && (h->e_type == ET_EXEC || h->e_type == ET_DYN); }

	// The whole program-header table in one read (kmalloc'd), or null: entries of the
	// record's exact size, at least one, no more than a page of them, all in the image.
	static phdr *read_phdrs(const ehdr *h, const image &img)
	{
		if (h->e_phentsize != sizeof(phdr))
			return nullptr;
		unsigned long size = sizeof(phdr) * h->e_phnum;
		if (size == 0 || size > ELF_PAGE)
			return nullptr;
		phdr *table = static_cast<phdr *>(kmalloc(size, GFP_KERNEL));
		if (!table)
			return nullptr;
		ssize_t n = img.read(img.source, table, size, (loff_t)h->e_phoff);
		if (n < 0 || (unsigned long)n != size) {
			kfree(table);
			return nullptr;
		}
		return table;
	}

	// The first PT_INTERP's name (kmalloc'd, NUL-terminated within its p_filesz bytes) in
	// *name: 0 with no such header (*name null), else 0 with the name or an error. A name
	// of fewer than 2 or more than PATH_MAX bytes, or without its NUL, is no program.
	static int read_interp_name(const phdr *table, int count, const image &img, char **name)
	{
		*name = nullptr;
		for (int i = 0; i < count; i++) {
			const phdr *p = &table[i];
			if (p->p_type != PT_INTERP)
				continue;
			if (p->p_filesz > PATH_MAX || p->p_filesz < 2)
				return -ENOEXEC;
			char *buf = static_cast<char *>(kmalloc(p->p_filesz, GFP_KERNEL));
			if (!buf)
				return -ENOMEM;
			ssize_t n = img.read(img.source, buf, p->p_filesz, (loff_t)p->p_offset);
			if ((unsigned long)n != p->p_filesz) {
				kfree(buf);
				return n < 0 ? (int)n : -EIO;
			}
			if (buf[p->p_filesz - 1] != '\0') {
				kfree(buf);
				return -ENOEXEC;
			}
			*name = buf;
			return 0;
		}
		return 0;
	}

	// The stack's rule from the last PT_GNU_STACK: EXSTACK_DEFAULT without one.
	static int exec_stack(const phdr *table, int count)
	{
		int rule = EXSTACK_DEFAULT;
		for (int i = 0; i < count; i++)
			if (table[i].p_type == PT_GNU_STACK)
				rule = (table[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
		return rule;
	}

	// From the page of the first PT_LOAD to the end of the last one's memory image; 0
	// without loads. Loads out of order wrap it, and the mapping of that span fails.
	static unsigned long span(const phdr *table, int count)
	{
		int first = -1, last = -1;
		for (int i = 0; i < count; i++) {
			if (table[i].p_type == PT_LOAD) {
				if (first < 0)
					first = i;
				last = i;
			}
		}
		if (first < 0)
			return 0;
		return (unsigned long)table[last].p_vaddr + table[last].p_memsz - page_start(table[first].p_vaddr);
	}

	// Whether a loaded segment at bias keeps its file bytes within its memory image and
	// its memory image below the task size, without wrapping.
	static bool segment_fits(const phdr *p, unsigned long bias, unsigned long task_size)
	{
		unsigned long start = bias + p->p_vaddr;
		return start < task_size && p->p_filesz <= p->p_memsz && p->p_memsz <= task_size &&
		       task_size - p->p_memsz >= start;
	}
};

} // namespace elf_parse
