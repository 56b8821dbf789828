/* The architecture's part of loading a module: memory for its images, sizing its veneer
 * sections before layout, applying its relocations and finishing the image. */
#ifndef OMBRI_MODULELOADER_H
#define OMBRI_MODULELOADER_H

#include <ombri/types.h>
#include <uapi/ombri/elf.h>

struct module;

__BEGIN_DECLS
/* Memory for a module image in the module area, never executable until the loader says. */
void *module_alloc(unsigned long size);
void module_memfree(void *region);
/* Sizes the veneer sections; 0 or -ENOEXEC (missing sections). */
int module_frob_arch_sections(Elf64_Ehdr *hdr, Elf64_Shdr *sechdrs, char *secstrings, struct module *mod);
/* Applies relocation section relsec (against symbol table symindex); 0 or -ENOEXEC. */
int apply_relocate_add(Elf64_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
		       struct module *mod);
/* Patches the module's alternatives; 0. */
int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *mod);
__END_DECLS

#endif
