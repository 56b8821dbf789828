/* Builds one system-call table from its list. The including file defines SYSCALL_LIST (the
 * list header), SYSCALL_NR(name) (the user-visible number of a name), SYSCALL_COUNT and
 * SYSCALL_TABLE (the table's name). Every row of the list is checked at build time: one row
 * per number, in order, each name agreeing with the user-visible header. */
namespace {
#define __SYSCALL(nr, name, fn) static_assert(SYSCALL_NR(name) == nr, "system-call number of " #name);
#define __SYSCALL_UNUSED(nr)
#include SYSCALL_LIST
#undef __SYSCALL
#undef __SYSCALL_UNUSED

#define __SYSCALL(nr, name, fn) nr,
#define __SYSCALL_UNUSED(nr) nr,
constexpr int syscall_list_numbers[] = {
#include SYSCALL_LIST
};
#undef __SYSCALL
#undef __SYSCALL_UNUSED

constexpr bool syscall_list_in_order()
{
	for (int i = 0; i < (int)ARRAY_SIZE(syscall_list_numbers); i++)
		if (syscall_list_numbers[i] != i)
			return false;
	return true;
}
static_assert(ARRAY_SIZE(syscall_list_numbers) == SYSCALL_COUNT && syscall_list_in_order(),
	      "one row per number, in order");
} // namespace

// The handlers live with the subsystems that own them.
#define __SYSCALL(nr, name, fn) extern "C" long fn(const struct pt_regs *);
#define __SYSCALL_UNUSED(nr)
#include SYSCALL_LIST
#undef __SYSCALL
#undef __SYSCALL_UNUSED

#define __SYSCALL(nr, name, fn) fn,
#define __SYSCALL_UNUSED(nr) sys_ni_syscall,
const syscall_fn_t SYSCALL_TABLE[SYSCALL_COUNT] = {
#include SYSCALL_LIST
};
#undef __SYSCALL
#undef __SYSCALL_UNUSED
