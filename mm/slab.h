/* Inside the slab layer. */
#ifndef MM_SLAB_H
#define MM_SLAB_H

#include <ombri/types.h>
#include <ombri/gfp.h>

__BEGIN_DECLS
void *slab_early_alloc(size_t size, gfp_t flags);
void slab_early_free(const void *ptr);
#ifndef OMBRI_HOST
bool slab_early_owns(const void *ptr);
#endif
__END_DECLS

#endif
