/* The per-CPU free list of fixed-size elements: preallocated hash maps and the stack-trace
 * map hand elements out and take them back here from any context, without allocating. */
#ifndef KERNEL_BPF_PERCPU_FREELIST_H
#define KERNEL_BPF_PERCPU_FREELIST_H

#include <ombri/percpu.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

struct elem_free_node {
	struct elem_free_node *next;
};

struct elem_free_list_head {
	struct elem_free_node *first;
	raw_spinlock_t lock;
};

struct elem_free_list {
	struct elem_free_list_head __percpu *freelist;
};

__BEGIN_DECLS
int elem_free_list_init(struct elem_free_list *list);
void elem_free_list_destroy(struct elem_free_list *list);
void elem_free_list_populate(struct elem_free_list *list, void *buf, u32 elem_size, u32 nr_elems);
/* The plain forms want interrupts off already (a bucket lock or a helper context). */
void elem_free_list_push(struct elem_free_list *list, struct elem_free_node *node);
void elem_free_list_push_irqsave(struct elem_free_list *list, struct elem_free_node *node);
struct elem_free_node *elem_free_list_pop(struct elem_free_list *list);
struct elem_free_node *elem_free_list_pop_irqsave(struct elem_free_list *list);
__END_DECLS

#endif
