/* The probed program (usr/uprobe_target.c) as the probe suites use it: the file offset of
 * one of its addresses, through the loadable segments of the executable the suite carries. */
#ifndef KERNEL_EVENTS_TESTS_UPROBE_PROGRAM_H
#define KERNEL_EVENTS_TESTS_UPROBE_PROGRAM_H

#include <ombri/types.h>

namespace uprobe_program {

struct elf_hdr {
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
static_assert(sizeof(elf_hdr) == 64 && sizeof(elf_phdr) == 56, "ELF64 layout");

// -1 outside the file's loaded bytes.
inline loff_t file_offset(const char *elf, unsigned long vaddr)
{
	const auto *eh = reinterpret_cast<const elf_hdr *>(elf);
	for (unsigned i = 0; i < eh->phnum; i++) {
		const auto *ph = reinterpret_cast<const elf_phdr *>(elf + eh->phoff + i * eh->phentsize);
		if (ph->type == 1 /* PT_LOAD */ && vaddr >= ph->vaddr && vaddr < ph->vaddr + ph->filesz)
			return (loff_t)(vaddr - ph->vaddr + ph->offset);
	}
	return -1;
}

} // namespace uprobe_program

#endif
