// PLACEHOLDER until the per-process directories land in this file: no number names a
// process directory yet, so the root shows its registered entries only.
#include "internal.h"

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags) { return (struct dentry *)ERR_PTR(-ENOENT); }

int proc_pid_readdir(struct file *file, struct dir_context *ctx) { return 0; }

void set_proc_pid_nlink(void) {}

unsigned int proc_nr_processes(void) { return 0; }
