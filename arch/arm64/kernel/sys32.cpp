// The system-call table of 32-bit tasks.
#include <asm/syscall.h>
#include <asm/unistd32.h>
#include <ombri/kernel.h>

namespace {
#define __SYSCALL(nr, name, fn) static_assert(__NR_compat_##name == nr, "system-call number of " #name);
#define __SYSCALL_UNUSED(nr)
#include "syscall_list32.h"
#undef __SYSCALL
#undef __SYSCALL_UNUSED

#define __SYSCALL(nr, name, fn) nr,
#define __SYSCALL_UNUSED(nr) nr,
constexpr int numbers[] = {
#include "syscall_list32.h"
};
#undef __SYSCALL
#undef __SYSCALL_UNUSED

constexpr bool in_order()
{
	for (int i = 0; i < (int)ARRAY_SIZE(numbers); i++)
		if (numbers[i] != i)
			return false;
	return true;
}
static_assert(ARRAY_SIZE(numbers) == __NR_compat_syscalls && in_order(), "one row per number, in order");
} // namespace

#define __SYSCALL(nr, name, fn) fn,
#define __SYSCALL_UNUSED(nr) sys_ni_syscall,
const syscall_fn_t compat_sys_call_table[__NR_compat_syscalls] = {
#include "syscall_list32.h"
};
#undef __SYSCALL
#undef __SYSCALL_UNUSED
