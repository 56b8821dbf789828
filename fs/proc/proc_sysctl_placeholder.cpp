// PLACEHOLDER until the sysctl tree lands in fs/proc/proc_sysctl.cpp (that work deletes this
// file): "sys" is an ordinary empty directory, and since no sysctl inode can exist yet there
// is nothing to detach at eviction.
#include "internal.h"

int proc_sys_init(void) { return proc_mkdir("sys", nullptr) ? 0 : -ENOMEM; }

void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head) {}
