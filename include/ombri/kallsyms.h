/* Symbol lookup for printing code addresses. */
#ifndef OMBRI_KALLSYMS_H
#define OMBRI_KALLSYMS_H

#include <ombri/types.h>

/* Room for a symbol name, its offset and size, and a module name. */
#define KSYM_NAME_LEN 128
#define KSYM_SYMBOL_LEN 304

__BEGIN_DECLS
/* Writes the symbol of address + symbol_offset (with "+off/size" when add_offset is set),
 * or "0x%lx" of the address when none is known; returns the length. */
int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset);
/* The name of the symbol that holds the address, written into namebuf (KSYM_NAME_LEN bytes),
 * with its size and the address's offset in it; NULL, with namebuf empty, when unknown. */
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
			    char *namebuf);
__END_DECLS

#endif
