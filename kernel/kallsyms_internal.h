/* The kernel's symbol table as the build writes it (tools/gen-kallsyms), and the view the
 * lookups take of it.
 *
 * Symbol i: offsets[i] is its address less the table's base (sorted ascending); its entry
 * in names is a length byte n, then n bytes: the type letter and the name (no terminator).
 * markers[k] is the byte offset in names of symbol 256k, so expanding a symbol by index
 * walks at most 255 entries. */
#ifndef KERNEL_KALLSYMS_INTERNAL_H
#define KERNEL_KALLSYMS_INTERNAL_H

#include <ombri/types.h>

struct kallsyms_table {
	unsigned long num_syms;
	const u32 *offsets;
	const u8 *names;
	const u32 *markers;
	unsigned long base;	/* the address offsets count from (the image's start) */
	unsigned long text_end; /* the last text symbol ends here */
	unsigned long end;	/* the last symbol ends here */
};

__BEGIN_DECLS
/* Makes /proc/kallsyms (an initcall). */
int kallsyms_proc_init(void);
/* The byte offset of symbol i's entry in the names. */
unsigned int kallsyms_name_offset(const struct kallsyms_table *t, unsigned long i);
/* Writes the name of the entry at off into result (cut to maxlen with its terminator) and
 * its type letter into *type (when given); returns the next entry's offset. */
unsigned int kallsyms_expand_symbol(const struct kallsyms_table *t, unsigned int off, char *result, size_t maxlen,
				    char *type);
/* The kernel's own table. */
struct kallsyms_table kallsyms_kernel_table(void);
#ifndef OMBRI_IMAGE
/* The host build has no image table: a test points the lookups at a table of its own. */
extern struct kallsyms_table host_kallsyms;
#endif
__END_DECLS

#endif
