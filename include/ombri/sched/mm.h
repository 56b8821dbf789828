/* Allocation scopes of the running task: inside one, every allocation of the task behaves
 * as if its flags lacked __GFP_FS (or __GFP_IO too), so code holding a file system's
 * resources cannot recurse into that file system through reclaim. Scopes nest: each save
 * returns what the matching restore puts back. */
#ifndef OMBRI_SCHED_MM_H
#define OMBRI_SCHED_MM_H

#include <ombri/sched.h>

static inline unsigned int memalloc_nofs_save(void)
{
	unsigned int flags = current->flags & PF_MEMALLOC_NOFS;
	current->flags |= PF_MEMALLOC_NOFS;
	return flags;
}

static inline void memalloc_nofs_restore(unsigned int flags)
{
	current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | flags;
}

static inline unsigned int memalloc_noio_save(void)
{
	unsigned int flags = current->flags & PF_MEMALLOC_NOIO;
	current->flags |= PF_MEMALLOC_NOIO;
	return flags;
}

static inline void memalloc_noio_restore(unsigned int flags)
{
	current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | flags;
}

#endif
