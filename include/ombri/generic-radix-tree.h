/* Generic radix trees: a sparse array of fixed-size objects kept in whole pages, so no
 * allocation is ever larger than a page. Lookups take no lock; concurrent allocating
 * lookups are safe; freeing needs every other user gone. Objects never straddle a page. */
#ifndef OMBRI_GENERIC_RADIX_TREE_H
#define OMBRI_GENERIC_RADIX_TREE_H

#include <ombri/kernel.h>
#include <ombri/gfp.h>

#define GENRADIX_PAGE_SIZE 4096UL

struct genradix_root;

struct __genradix {
	struct genradix_root *root;
};

struct genradix_iter {
	size_t offset;
	size_t pos;
};

__BEGIN_DECLS
void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp);
void __genradix_free(struct __genradix *radix);
__END_DECLS

/* Typed faces: GENRADIX(T) is a tree of T. */
#define GENRADIX(_type) struct { struct __genradix tree; _type type[0]; }
#define genradix_init(_radix) ((_radix)->tree.root = NULL)
#define __genradix_obj_size(_radix) sizeof((_radix)->type[0])
#define __genradix_objs_per_page(_radix) (GENRADIX_PAGE_SIZE / sizeof((_radix)->type[0]))

static inline size_t __idx_to_offset(size_t idx, size_t obj_size)
{
	if (__builtin_constant_p(obj_size) && !(obj_size & (obj_size - 1)))
		return idx * obj_size;
	size_t per_page = GENRADIX_PAGE_SIZE / obj_size;
	return (idx / per_page) * GENRADIX_PAGE_SIZE + (idx % per_page) * obj_size;
}

#define __genradix_idx_to_offset(_radix, _idx) __idx_to_offset(_idx, __genradix_obj_size(_radix))
#define genradix_ptr(_radix, _idx) \
	((__typeof__((_radix)->type[0]) *)__genradix_ptr(&(_radix)->tree, __genradix_idx_to_offset(_radix, _idx)))
#define genradix_ptr_alloc(_radix, _idx, _gfp) \
	((__typeof__((_radix)->type[0]) *)__genradix_ptr_alloc(&(_radix)->tree, \
								__genradix_idx_to_offset(_radix, _idx), _gfp))
#define genradix_free(_radix) __genradix_free(&(_radix)->tree)
#define genradix_prealloc(_radix, _nr, _gfp) \
	__genradix_prealloc(&(_radix)->tree, __genradix_idx_to_offset(_radix, _nr + 1), _gfp)
#define genradix_iter_init(_radix, _idx) \
	((struct genradix_iter){ .offset = __genradix_idx_to_offset((_radix), (_idx)), .pos = (_idx) })
#define genradix_iter_peek(_iter, _radix) \
	((__typeof__((_radix)->type[0]) *)__genradix_iter_peek(_iter, &(_radix)->tree, \
								__genradix_objs_per_page(_radix)))

static inline void __genradix_iter_advance(struct genradix_iter *iter, size_t obj_size)
{
	iter->offset += obj_size;
	// The next object would straddle the page end: it starts on the next page.
	if ((iter->offset & (GENRADIX_PAGE_SIZE - 1)) + obj_size > GENRADIX_PAGE_SIZE)
		iter->offset = round_up(iter->offset, GENRADIX_PAGE_SIZE);
	iter->pos++;
}
#define genradix_iter_advance(_iter, _radix) __genradix_iter_advance(_iter, __genradix_obj_size(_radix))

#define genradix_for_each(_radix, _iter, _p) \
	for (_iter = genradix_iter_init(_radix, 0); (_p = genradix_iter_peek(&_iter, _radix)) != NULL; \
	     genradix_iter_advance(&_iter, _radix))

#endif
