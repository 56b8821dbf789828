// The per-CPU free list: one LIFO list per possible CPU, each under its own lock, so that
// CPUs rarely meet; a CPU whose list is empty takes from the next CPU's.
#include "percpu_freelist.h"

#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/smp.h>

namespace {

void head_push(struct elem_free_list_head *head, struct elem_free_node *node)
{
	raw_spin_lock(&head->lock);
	node->next = head->first;
	head->first = node;
	raw_spin_unlock(&head->lock);
}

struct elem_free_node *head_pop(struct elem_free_list_head *head)
{
	raw_spin_lock(&head->lock);
	struct elem_free_node *node = head->first;
	if (node)
		head->first = node->next;
	raw_spin_unlock(&head->lock);
	return node;
}

// The possible CPU after `cpu`, wrapping past the last to the first.
int next_possible_cpu(int cpu)
{
	unsigned int next = cpumask_next(cpu, cpu_possible_mask);
	if (next >= nr_cpu_ids)
		next = cpumask_first(cpu_possible_mask);
	return (int)next;
}

} // namespace

int elem_free_list_init(struct elem_free_list *list)
{
	list->freelist = alloc_percpu(struct elem_free_list_head);
	if (!list->freelist)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct elem_free_list_head *head = per_cpu_ptr(list->freelist, cpu);
		raw_spin_lock_init(&head->lock);
		head->first = nullptr;
	}
	return 0;
}

void elem_free_list_destroy(struct elem_free_list *list)
{
	free_percpu(list->freelist);
	list->freelist = nullptr;
}

void elem_free_list_populate(struct elem_free_list *list, void *buf, u32 elem_size, u32 nr_elems)
{
	if (!nr_elems)
		return;
	u32 per_cpu = nr_elems / num_possible_cpus() + 1;
	u32 i = 0;
	char *p = (char *)buf;
	unsigned long flags;
	local_irq_save(flags);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct elem_free_list_head *head = per_cpu_ptr(list->freelist, cpu);
		// per_cpu nodes on each CPU in turn; the last CPUs may get fewer or none.
		do {
			head_push(head, (struct elem_free_node *)p);
			i++;
			p += elem_size;
			if (i == nr_elems)
				goto done;
		} while (i % per_cpu);
	}
done:
	local_irq_restore(flags);
}

void elem_free_list_push(struct elem_free_list *list, struct elem_free_node *node)
{
	head_push(this_cpu_ptr(list->freelist), node);
}

void elem_free_list_push_irqsave(struct elem_free_list *list, struct elem_free_node *node)
{
	unsigned long flags;
	local_irq_save(flags);
	elem_free_list_push(list, node);
	local_irq_restore(flags);
}

struct elem_free_node *elem_free_list_pop(struct elem_free_list *list)
{
	int start = (int)smp_processor_id();
	int cpu = start;
	do {
		struct elem_free_node *node = head_pop(per_cpu_ptr(list->freelist, cpu));
		if (node)
			return node;
		cpu = next_possible_cpu(cpu);
	} while (cpu != start);
	return nullptr;
}

struct elem_free_node *elem_free_list_pop_irqsave(struct elem_free_list *list)
{
	unsigned long flags;
	local_irq_save(flags);
	struct elem_free_node *node = elem_free_list_pop(list);
	local_irq_restore(flags);
	return node;
}
