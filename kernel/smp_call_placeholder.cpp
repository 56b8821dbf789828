// PLACEHOLDER for the receiving side of cross-CPU function calls, until the cross-CPU call
// work lands (it deletes this file): nothing queues a call for another CPU before it does,
// so the call IPI finds nothing to run.
#include <ombri/types.h>

__BEGIN_DECLS
void generic_smp_call_function_interrupt(void);
__END_DECLS

void generic_smp_call_function_interrupt(void) {}
