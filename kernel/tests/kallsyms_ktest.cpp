// The image's own symbol table: functions found by address and by name, "%pS" and "%pB"
// forms, the text bounds, /proc/kallsyms, and a call trace that names its functions.
#include <ombri/extable.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

#include "../../fs/tests/kernel_mount.h"
#include "../../fs/tests/text_contains.h"

extern "C" char _etext[], _stext[], _text[];

namespace {

void names_and_addresses_agree(struct ktest *t)
{
	unsigned long fn = (unsigned long)kallsyms_lookup_name;
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("kallsyms_lookup_name"), fn);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_anywhere"), 0UL);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("ombri_test:fn"), 0UL);
	char buf[KSYM_SYMBOL_LEN];
	sprint_symbol(buf, fn + 4);
	KTEST_EXPECT(t, !strncmp(buf, "kallsyms_lookup_name+0x4/0x", 27));
	snprintf(buf, sizeof(buf), "%ps", (void *)sprint_symbol);
	KTEST_EXPECT(t, !strcmp(buf, "sprint_symbol"));
	// A return address at a function's first instruction belongs to the function before it,
	// at an offset of that function's whole size.
	sprint_backtrace(buf, fn);
	char *plus = strchr(buf, '+');
	char *slash = plus ? strchr(plus, '/') : nullptr;
	KTEST_EXPECT(t, plus && slash && strncmp(buf, "kallsyms_lookup_name+", 21));
	if (plus && slash) {
		*slash = 0;
		KTEST_EXPECT(t, !strcmp(plus + 1, slash + 1));
	}
}

void text_bounds(struct ktest *t)
{
	KTEST_EXPECT(t, core_kernel_text((unsigned long)_etext - 1));
	KTEST_EXPECT(t, !core_kernel_text((unsigned long)_etext));
	KTEST_EXPECT(t, core_kernel_text((unsigned long)_stext));
	KTEST_EXPECT(t, kernel_text_address((unsigned long)kallsyms_lookup_name));
	KTEST_EXPECT(t, !kernel_text_address((unsigned long)&t));
}

void the_proc_file_lists_the_table(struct ktest *t)
{
	kernel_mount p("proc");
	size_t size = 8 << 20;
	char *buf = static_cast<char *>(vmalloc(size));
	KTEST_EXPECT(t, buf != nullptr);
	if (!buf)
		return;
	ssize_t n = p.read("kallsyms", buf, size);
	KTEST_EXPECT(t, n > 0 && (size_t)n < size - 1);
	// Every symbol of the image is hidden, so the link made it local: lower case.
	char want[KSYM_SYMBOL_LEN];
	snprintf(want, sizeof(want), "\n%px t kallsyms_lookup_name\n", (void *)kallsyms_lookup_name);
	KTEST_EXPECT(t, text_contains(buf, want));
	snprintf(want, sizeof(want), "%px T _head\n", (void *)_text);
	KTEST_EXPECT(t, !strncmp(buf, want, strlen(want)));
	vfree(buf);
}

// The run's log is checked for this function's name in the trace; the barrier after the
// call keeps it from being a tail call that would leave no frame of this function.
noinline void a_call_trace_names_its_callers(struct ktest *)
{
	dump_stack();
	asm volatile("" ::: "memory");
}

const struct ktest_case kallsyms_cases[] = {
	KTEST_CASE(names_and_addresses_agree),
	KTEST_CASE(text_bounds),
	KTEST_CASE(the_proc_file_lists_the_table),
	KTEST_CASE(a_call_trace_names_its_callers),
	{},
};

} // namespace

KTEST_SUITE(kallsyms, kallsyms_cases);
