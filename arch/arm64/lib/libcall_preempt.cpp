// The C half of the library trampolines in libcall.S: preemption stays off while a library
// that owns x18 runs, and a reschedule asked for meanwhile happens once x18 is ours again.
#include <ombri/preempt.h>

__BEGIN_DECLS
void libcall_enter(void);
void libcall_exit(void);
__END_DECLS

void libcall_enter(void)
{
	preempt_disable();
}

void libcall_exit(void)
{
	preempt_enable();
}
