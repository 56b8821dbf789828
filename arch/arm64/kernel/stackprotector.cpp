// The stack-protector entry points that compiled code (ours and the linked libraries')
// calls. The guard gets its random value during boot; until then it is a fixed pattern.
#include <ombri/panic.h>

__BEGIN_DECLS
unsigned long __stack_chk_guard = 0x595e9fbd94fda766UL;
__noreturn void __stack_chk_fail(void);
__END_DECLS

void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
