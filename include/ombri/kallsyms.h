/* Kernel symbol lookup: code and data addresses to names (with offset, size and module) for
 * reports, traces and "%pS", and names to addresses. */
#ifndef OMBRI_KALLSYMS_H
#define OMBRI_KALLSYMS_H

#include <ombri/types.h>

/* The longest name with its terminator. */
#define KSYM_NAME_LEN 192
/* A symbol as text: "name+0x<offset>/0x<size> [module]" with the longest of each, and the
 * terminator. */
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + 2 * (64 * 3 / 10) + (56 - 1) + 1)
static_assert(KSYM_SYMBOL_LEN == 303, "room for a symbol as text");

struct cred;
struct module;

__BEGIN_DECLS
/* Writes the symbol of address + symbol_offset (with "+off/size" when add_offset is set,
 * the offset counted back by symbol_offset), or "0x%lx" of the address when none is known;
 * returns the length. buffer holds KSYM_SYMBOL_LEN bytes. */
int symbol_to_text(char *buffer, unsigned long address, int symbol_offset, int add_offset);
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
/* For a return address: names the function holding address - 1, the call's own. */
int sprint_backtrace(char *buffer, unsigned long address);
/* The name of the symbol that holds the address, written into namebuf (KSYM_NAME_LEN bytes),
 * with its size and the address's offset in it, and the owning module's name (NULL for the
 * kernel); NULL, with namebuf empty, when unknown. */
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
			    char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name);
/* The address of the first symbol of that name ("module:name" for one module's), or 0. */
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
			    void *data);
/* Whether a reader with these credentials may see kernel addresses (kptr_restrict). */
bool kallsyms_show_value(const struct cred *cred);
__END_DECLS

#endif
