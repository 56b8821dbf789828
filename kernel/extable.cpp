// The kernel's own exception table: sorted once at boot, searched on every kernel fault;
// and which addresses are the kernel's text (its own, the init text while it lasts, or a
// module's).
#include <ombri/extable.h>
#include <ombri/filter.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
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
	const struct exception_table_entry *e = search_kernel_exception_table(addr);
	return e ? e : search_module_extables(addr);
}

#ifdef OMBRI_IMAGE
extern "C" char _stext[], _etext[], __inittext_begin[], __inittext_end[], _sdata[], _edata[];

struct kernel_sections kernel_sections(void)
{
	return {(unsigned long)_stext, (unsigned long)_etext, (unsigned long)__inittext_begin,
		(unsigned long)__inittext_end, (unsigned long)_sdata, (unsigned long)_edata};
}
#else
struct kernel_sections host_kernel_sections;

struct kernel_sections kernel_sections(void) { return host_kernel_sections; }
#endif

int init_kernel_text(unsigned long addr)
{
	struct kernel_sections s = kernel_sections();
	return addr >= s.init_text_start && addr < s.init_text_end;
}

int core_kernel_text(unsigned long addr)
{
	struct kernel_sections s = kernel_sections();
	if (addr >= s.text_start && addr < s.text_end)
		return 1;
	// The init text is freed when the system starts running.
	return system_state < SYSTEM_RUNNING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
	struct kernel_sections s = kernel_sections();
	return addr >= s.data_start && addr < s.data_end;
}

int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	// Module memory is freed only after a grace period, so a lookup under RCU is safe;
	// is_module_text_address walks the module list with preemption disabled.
	if (is_module_text_address(addr))
		return 1;
	// BPF images, found through the symbol table's lock-free trees.
	return is_bpf_text_address(addr);
}

int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	// Saved stack traces may still hold init addresses once the init text is gone.
	return init_kernel_text(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	unsigned long addr = (unsigned long)ptr;
	return core_kernel_text(addr) || is_module_text_address(addr);
}
