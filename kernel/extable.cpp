// The kernel's own exception table: sorted once at boot, searched on every kernel fault.
#include <ombri/extable.h>
#include <ombri/printk.h>

extern "C" struct exception_table_entry __start___ex_table[] __weak;
extern "C" struct exception_table_entry __stop___ex_table[] __weak;

// The build does not sort the table, so boot does.
bool main_extable_sort_needed = true;

void sort_main_extable(void)
{
	if (main_extable_sort_needed && +__stop___ex_table > +__start___ex_table) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	return search_extable(__start___ex_table, (size_t)(__stop___ex_table - __start___ex_table), addr);
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	// No module can be loaded yet, so the kernel's table is the only one to search.
	return search_kernel_exception_table(addr);
}
