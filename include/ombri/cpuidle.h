/* The CPU-idle framework's calls from system sleep: idle-state selection is paused while
 * devices are suspended with their interrupts off, and resumed around suspend-to-idle. */
#ifndef OMBRI_CPUIDLE_H
#define OMBRI_CPUIDLE_H

#include <ombri/types.h>

__BEGIN_DECLS
void cpuidle_pause(void);
void cpuidle_resume(void);
__END_DECLS

#endif
