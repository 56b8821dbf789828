/* I/O priority helpers shared by the submission path, the schedulers and the system calls. */
#ifndef OMBRI_IOPRIO_H
#define OMBRI_IOPRIO_H

#include <ombri/types.h>
#include <uapi/ombri/ioprio.h>

struct task_struct;

#define ioprio_valid(mask) (IOPRIO_PRIO_CLASS(mask) != IOPRIO_CLASS_NONE)

__BEGIN_DECLS
int ioprio_check_cap(int ioprio);
int set_task_ioprio(struct task_struct *task, int ioprio);
int ioprio_best(unsigned short aprio, unsigned short bprio);
long ksys_ioprio_set(int which, int who, int ioprio);
long ksys_ioprio_get(int which, int who);
__END_DECLS

#endif
