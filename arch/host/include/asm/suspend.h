/* CPU suspend on the host port: no CPU powers down, but the debug restorer is recorded as the
 * resume path would keep it (host_debug_restorer). */
#ifndef ASM_HOST_SUSPEND_H
#define ASM_HOST_SUSPEND_H

#include <ombri/types.h>

__BEGIN_DECLS
extern int (*host_debug_restorer)(unsigned int cpu);
void cpu_suspend_set_debug_restorer(int (*hw_bp_restore)(unsigned int));
__END_DECLS

#endif
