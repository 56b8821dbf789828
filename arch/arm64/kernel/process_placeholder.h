/* PLACEHOLDER for the services the thread switch, the idle entry and the power-off entry
 * call whose own work has not landed, each in its smallest correct form (the work named
 * with each replaces it here):
 *  - the SoC register-trace log (its one definition is with the interrupt drivers). */
#ifndef ARM64_KERNEL_PROCESS_PLACEHOLDER_H
#define ARM64_KERNEL_PROCESS_PLACEHOLDER_H

#include <ombri/notifier.h>
#include <ombri/types.h>
#include <ombri/smp_ipi.h>
#include <asm/processor.h>
#include <asm/spectre.h>

#define LOGK_CTXID 5

struct task_struct;

__BEGIN_DECLS
int uncached_logk(int type, void *value);
__END_DECLS

#endif
