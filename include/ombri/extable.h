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

/* The image's sections, [start, end) each. */
struct kernel_sections {
	unsigned long text_start, text_end;
	unsigned long init_text_start, init_text_end;
	unsigned long data_start, data_end;
};

__BEGIN_DECLS
extern bool main_extable_sort_needed;
#ifndef OMBRI_IMAGE
/* The host build has no image: a test sets the sections it asks about. */
extern struct kernel_sections host_kernel_sections;
#endif
struct kernel_sections kernel_sections(void);
int init_kernel_text(unsigned long addr);
/* The kernel's text, and its init text until the system runs. */
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
/* Core text or a module's text. */
int kernel_text_address(unsigned long addr);
/* As kernel_text_address, and init text even once freed (saved traces may hold it). */
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value);
void sort_main_extable(void);
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
const struct exception_table_entry *search_exception_tables(unsigned long addr);
__END_DECLS

#endif
