/* The kernel profiler: a histogram of where the CPUs spend their time, switched on by the
 * "profile=" option or by writing that option to /sys/kernel/profiling. */
#ifndef OMBRI_PROFILE_H
#define OMBRI_PROFILE_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The profiling mode; 0 while off. */
extern int prof_on;

int profile_setup(char *str);
int profile_init(void);
int create_proc_profile(void);
__END_DECLS

#endif
