/* The ELF loader's helpers over the 64-bit records, for the formats and their tests. */
#ifndef OMBRI_ELF_H
#define OMBRI_ELF_H

#include <ombri/types.h>
#include <uapi/ombri/elf.h>

struct file;

__BEGIN_DECLS
/* The whole program-header table (kmalloc'd; the caller frees it), or null when the entry
 * size is not exact, the table is empty or above one page, or cannot be read whole. */
Elf64_Phdr *elf_exec_read_phdrs(const Elf64_Ehdr *hdr, struct file *file);
/* Bytes from the page of the first PT_LOAD to the end of the last one's memory image; 0
 * without a PT_LOAD. */
unsigned long elf_exec_span(const Elf64_Phdr *phdrs, int count);
__END_DECLS

#endif
