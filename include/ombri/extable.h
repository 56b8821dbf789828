/* Exception tables: kernel instructions that may fault, each with the place to resume. */
#ifndef OMBRI_EXTABLE_H
#define OMBRI_EXTABLE_H

#include <ombri/types.h>

/* Both fields are displacements from the field itself, so the table needs no relocation. */
struct exception_table_entry {
	s32 insn;
	s32 fixup;
};
static_assert(sizeof(struct exception_table_entry) == 8, "exception-table entries are 8 bytes");

static inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + (long)x->insn;
}
static inline unsigned long ex_to_fixup(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + (long)x->fixup;
}

__BEGIN_DECLS
extern bool main_extable_sort_needed;

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value);
void sort_main_extable(void);
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
const struct exception_table_entry *search_exception_tables(unsigned long addr);
__END_DECLS

#endif
