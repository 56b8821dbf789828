/* Sorting arrays and lists, and binary search. No allocation anywhere. */
#ifndef OMBRI_SORT_H
#define OMBRI_SORT_H

#include <ombri/types.h>

struct list_head;

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);
typedef int (*list_cmp_func_t)(void *priv, struct list_head *a, struct list_head *b);

__BEGIN_DECLS
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap, const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
__END_DECLS

#endif
