// The test module: parameters of two kinds, calls into the kernel (through branch veneers
// when the module area lies far from the kernel's text), an instruction patched by the
// alternatives, a static-key site, a user access with its fix-up, and exports that other
// modules import (one of them in a namespace, one handing out records).
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <ombri/init.h>
#include <ombri/jump_label.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/printk.h>

#include "ombri_test_record.h"

namespace {

int answer;
char *names[4];
unsigned int num_names;
int init_calls;

} // namespace

module_param(answer, int, 0644);
module_param_array(names, charp, &num_names, 0444);

DEFINE_STATIC_KEY_FALSE(ombri_test_key);

extern "C" {

int ombri_test_answer(void) { return answer; }
unsigned int ombri_test_num_names(void) { return num_names; }
const char *ombri_test_name(unsigned int i) { return i < num_names ? names[i] : nullptr; }
int ombri_test_init_calls(void) { return init_calls; }

// 1 once the alternatives have patched the site (the feature is present), else 0.
noinline unsigned long ombri_test_alt(void)
{
	unsigned long v;
	__asm__ __volatile__(ALTERNATIVE("mov %0, #0", "mov %0, #1", ARM64_HAS_32BIT_EL0) : "=r"(v));
	return v;
}

noinline int ombri_test_branch(void) { return static_branch_unlikely(&ombri_test_key) ? 1 : 0; }
void ombri_test_key_set(int on)
{
	if (on)
		static_branch_enable(&ombri_test_key);
	else
		static_branch_disable(&ombri_test_key);
}

// A read of user memory that faults: the module's own fix-up makes it -EFAULT.
noinline int ombri_test_user_read(unsigned long addr)
{
	u64 v = 0;
	return __fault_safe_load("ldtr", "%x", addr, &v);
}

noinline int ombri_test_fn(int x) { return x * 3 + 1; }
noinline int ombri_test_ns_fn(int x) { return x + 100; }
noinline int ombri_test_record_answer(const struct ombri_test_record *r) { return r->answer + r->inner->bias; }

} // extern "C"

EXPORT_SYMBOL(ombri_test_fn);
EXPORT_SYMBOL_NS(ombri_test_ns_fn, OMBRI_TEST_NS);
EXPORT_SYMBOL(ombri_test_record_answer);

namespace {

int __init ombri_test_init(void)
{
	init_calls++;
	// Two calls to one far function share one veneer.
	printk(KERN_INFO "ombri_test: answer=%d names=%u\n", answer, num_names);
	printk(KERN_INFO "ombri_test: alternative %lu\n", ombri_test_alt());
	return 0;
}

void ombri_test_exit(void) { printk(KERN_INFO "ombri_test: exit\n"); }

} // namespace

// Notes of the module's own, in its core image and in its init image: the first shows in its
// sysfs directory, the second goes with init.
#define OMBRI_TEST_NOTE(sec, desc) \
	".pushsection " sec ", \"a\", %note\n.balign 4\n.long 6, 4, 1\n.asciz \"Ombri\"\n.balign 4\n" \
	".ascii \"" desc "\"\n.popsection\n"
__asm__(OMBRI_TEST_NOTE(".note.ombri_test", "note") OMBRI_TEST_NOTE(".init.note.ombri_test", "init"));

module_init(ombri_test_init);
module_exit(ombri_test_exit);
