/* Between the framework's start-up and its wrappers: the blob allocators and caches. */
#ifndef SECURITY_LSM_INTERNAL_H
#define SECURITY_LSM_INTERNAL_H

#include <ombri/lsm_hooks.h>

struct rcu_head;

__BEGIN_DECLS
extern struct kmem_cache *lsm_file_cache;
extern struct kmem_cache *lsm_inode_cache;
int lsm_cred_alloc(struct cred *cred, gfp_t gfp);
int lsm_file_alloc(struct file *file);
int lsm_task_alloc(struct task_struct *task);
/* The inode blob's grace-period callback: the blob goes back to lsm_inode_cache. */
void lsm_inode_free_rcu(struct rcu_head *head);
__END_DECLS

#endif
