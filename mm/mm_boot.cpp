// Boot-time settings of the user address-space layout: how much randomisation there is,
// and the gap kept below a growing stack.
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/mman.h>

// 2: stacks, mappings and the heap start at random places; 0 ("norandmaps"): none does.
int randomize_va_space = 2;
unsigned long stack_guard_gap = 256UL << 12;

namespace {

int disable_randmaps(char *)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

// A page count; anything but a whole number leaves the gap alone, and the option is
// consumed either way so it does not reach init.
int cmdline_parse_stack_guard_gap(char *p)
{
	unsigned long pages;
	if (p && !kstrtoul(p, 10, &pages))
		stack_guard_gap = pages << 12;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

} // namespace
