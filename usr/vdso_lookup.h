/* Finding the vDSO's functions as a dynamic linker would: from the image's program headers
 * to its dynamic table, then the symbol, string, hash and version tables. Both ABIs: the
 * ELF records follow the program's word size. */
#ifndef USR_VDSO_LOOKUP_H
#define USR_VDSO_LOOKUP_H

#include "lib/user.h"

typedef unsigned short u16;
typedef unsigned char u8;

#if USER_ABI_64
struct elf_ehdr {
	u8 ident[16];
	u16 type, machine;
	u32 version;
	u64 entry, phoff, shoff;
	u32 flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	u32 type, flags;
	u64 offset, vaddr, paddr, filesz, memsz, align;
};
struct elf_sym {
	u32 name;
	u8 info, other;
	u16 shndx;
	u64 value, size;
};
struct elf_dyn {
	long tag;
	unsigned long val;
};
#define ELF_MACHINE 183 /* AArch64 */
#else
struct elf_ehdr {
	u8 ident[16];
	u16 type, machine;
	u32 version, entry, phoff, shoff, flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct elf_sym {
	u32 name, value, size;
	u8 info, other;
	u16 shndx;
};
struct elf_dyn {
	long tag;
	unsigned long val;
};
#define ELF_MACHINE 40 /* ARM */
#endif

struct elf_verdef {
	u16 version, flags, ndx, cnt;
	u32 hash, aux, next;
};
struct elf_verdaux {
	u32 name, next;
};

struct vdso_image {
	unsigned long base;
	const struct elf_sym *syms;
	const char *strtab;
	const u16 *versym;
	const char *verdef;
	u32 nsyms;
	const char *soname;
};

static inline int user_streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

/* 1 when the image at base is an ELF shared object of this ABI with the tables we need. */
static inline int vdso_parse(struct vdso_image *v, unsigned long base)
{
	const struct elf_ehdr *eh = (const struct elf_ehdr *)base;
	if (!base || eh->ident[0] != 0x7f || eh->ident[1] != 'E' || eh->ident[2] != 'L' || eh->ident[3] != 'F')
		return 0;
	if (eh->type != 3 || eh->machine != ELF_MACHINE)
		return 0;
	const struct elf_phdr *ph = (const struct elf_phdr *)(base + eh->phoff);
	const struct elf_dyn *dyn = 0;
	for (int i = 0; i < eh->phnum; i++)
		if (ph[i].type == 2 /* PT_DYNAMIC */)
			dyn = (const struct elf_dyn *)(base + ph[i].vaddr);
	if (!dyn)
		return 0;
	unsigned long soname = 0;
	const u32 *hash = 0;
	v->base = base;
	v->syms = 0;
	v->strtab = 0;
	v->versym = 0;
	v->verdef = 0;
	for (; dyn->tag; dyn++) {
		if (dyn->tag == 4)
			hash = (const u32 *)(base + dyn->val);
		else if (dyn->tag == 5)
			v->strtab = (const char *)(base + dyn->val);
		else if (dyn->tag == 6)
			v->syms = (const struct elf_sym *)(base + dyn->val);
		else if (dyn->tag == 14)
			soname = dyn->val;
		else if (dyn->tag == 0x6ffffff0)
			v->versym = (const u16 *)(base + dyn->val);
		else if (dyn->tag == 0x6ffffffc)
			v->verdef = (const char *)(base + dyn->val);
	}
	if (!hash || !v->strtab || !v->syms || !v->versym || !v->verdef)
		return 0;
	v->nsyms = hash[1]; // the chain length: one entry per symbol
	v->soname = v->strtab + soname;
	return 1;
}

/* The version name a symbol's version index stands for. */
static inline const char *vdso_version_name(const struct vdso_image *v, u16 index)
{
	const char *p = v->verdef;
	for (;;) {
		const struct elf_verdef *d = (const struct elf_verdef *)p;
		if (d->ndx == (index & 0x7fff))
			return v->strtab + ((const struct elf_verdaux *)(p + d->aux))->name;
		if (!d->next)
			return 0;
		p += d->next;
	}
}

/* A defined global function of the image under the given version, or 0. */
static inline void *vdso_sym(const struct vdso_image *v, const char *name, const char *version)
{
	for (u32 i = 1; i < v->nsyms; i++) {
		const struct elf_sym *s = &v->syms[i];
		if ((s->info & 0xf) != 2 /* STT_FUNC */ || (s->info >> 4) != 1 /* STB_GLOBAL */ || !s->shndx)
			continue;
		if (!user_streq(v->strtab + s->name, name))
			continue;
		const char *ver = vdso_version_name(v, v->versym[i]);
		if (!ver || !user_streq(ver, version))
			continue;
		return (void *)(v->base + s->value);
	}
	return 0;
}

#endif
