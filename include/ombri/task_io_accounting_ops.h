/* What a task has read from storage (/proc/PID/io's "read_bytes"). Block I/O counts it at a
 * read bio's submission; a file system that fills pages without bios counts it itself. */
#ifndef OMBRI_TASK_IO_ACCOUNTING_OPS_H
#define OMBRI_TASK_IO_ACCOUNTING_OPS_H

#include <ombri/sched.h>
#include <asm/current.h>

static inline void task_io_account_read(u64 bytes) { current->ioac.read_bytes += bytes; }

#endif
