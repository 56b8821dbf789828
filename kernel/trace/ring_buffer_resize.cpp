// Growing, shrinking and emptying per-CPU rings while tracing runs. New pages go in front
// of the head page, so writers fill them before overwriting anything; shrinking cuts the
// pages behind the tail: unused ones first, then the oldest data.
#include "ring_buffer_internal.h"

#include <ombri/cpu.h>
#include <ombri/kernel.h>
#include <ombri/rcupdate.h>
#include <ombri/preempt.h>
#include <ombri/workqueue.h>

namespace {

void rb_free_new_pages(struct rb_cpu_buffer *cpu_buffer)
{
	struct rb_page_desc *bpage, *tmp;
	list_for_each_entry_safe(bpage, tmp, &cpu_buffer->new_pages, list) {
		list_del_init(&bpage->list);
		rb_free_page_desc(bpage);
	}
}

bool rb_insert_pages(struct rb_cpu_buffer *cpu_buffer)
{
	struct list_head *pages = &cpu_buffer->new_pages;
	bool success = false;

	raw_spin_lock_irq(&cpu_buffer->reader_lock);
	for (int retries = 10; retries && !success; retries--) {
		struct rb_page_desc *head = rb_set_head_page(cpu_buffer);
		if (!head)
			break;
		struct list_head *prev = head->list.prev;
		struct list_head *first = pages->next;
		struct list_head *last = pages->prev;
		unsigned long head_val = (unsigned long)&head->list | RB_PAGE_HEAD;

		last->next = (struct list_head *)head_val;
		first->prev = prev;
		// Fails while a writer moves the head.
		if (cmpxchg((unsigned long *)&prev->next, head_val, (unsigned long)first) == head_val) {
			head->list.prev = last;
			INIT_LIST_HEAD(pages);
			success = true;
		}
	}
	RB_WARN_ON(cpu_buffer, !success);
	raw_spin_unlock_irq(&cpu_buffer->reader_lock);

	if (!success)
		rb_free_new_pages(cpu_buffer);
	return success;
}

bool rb_remove_pages(struct rb_cpu_buffer *cpu_buffer, unsigned long nr_pages)
{
	atomic_inc_return(&cpu_buffer->record_disabled);
	raw_spin_lock_irq(&cpu_buffer->reader_lock);
	// The remembered head must not be among the pages that go.
	rb_set_head_page(cpu_buffer);

	struct list_head *tail_page = &cpu_buffer->tail_page->list;
	if (cpu_buffer->tail_page == cpu_buffer->reader_page)
		tail_page = rb_list_head(tail_page->next);
	struct list_head *to_remove = tail_page;
	struct list_head *first = rb_list_head(tail_page->next);
	unsigned long head_bit = 0;
	unsigned long nr_removed;

	for (nr_removed = 0; nr_removed < nr_pages; nr_removed++) {
		to_remove = to_remove->next;
		head_bit |= (unsigned long)to_remove & RB_PAGE_HEAD;
		to_remove = rb_list_head(to_remove);
	}
	struct list_head *next_page = to_remove->next;
	tail_page->next = (struct list_head *)((unsigned long)next_page | head_bit);
	next_page = rb_list_head(next_page);
	next_page->prev = tail_page;
	cpu_buffer->pages = next_page;
	if (head_bit)
		cpu_buffer->head_page = list_entry(next_page, struct rb_page_desc, list);
	// Any iterator resets itself.
	cpu_buffer->read = 0;

	atomic_dec_return(&cpu_buffer->record_disabled);
	raw_spin_unlock_irq(&cpu_buffer->reader_lock);
	RB_WARN_ON(cpu_buffer, list_empty(cpu_buffer->pages));

	unsigned long nr_freed = 0;
	struct list_head *p = first;
	while (nr_freed < nr_removed) {
		struct rb_page_desc *bpage = list_entry(p, struct rb_page_desc, list);
		p = rb_list_head(p->next);
		long page_entries = (long)rb_page_entries(bpage);
		if (page_entries) {
			local_add(page_entries, &cpu_buffer->overrun);
			local_sub((long)BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
			local_inc(&cpu_buffer->pages_lost);
		}
		rb_free_page_desc(bpage);
		nr_freed++;
	}
	return !RB_WARN_ON(cpu_buffer, nr_freed != nr_pages);
}

void rb_update_pages(struct rb_cpu_buffer *cpu_buffer)
{
	bool success;
	if (cpu_buffer->nr_pages_to_update > 0)
		success = rb_insert_pages(cpu_buffer);
	else
		success = rb_remove_pages(cpu_buffer, (unsigned long)-cpu_buffer->nr_pages_to_update);
	if (success)
		cpu_buffer->nr_pages = (unsigned long)((long)cpu_buffer->nr_pages + cpu_buffer->nr_pages_to_update);
}

bool rb_resize_wanted(struct ring_buffer *buffer, int cpu_id, int cpu)
{
	return cpu_id == RING_BUFFER_ALL_CPUS || cpu_id == cpu;
}

// The ring of cpu when this resize changes its size, else NULL.
struct rb_cpu_buffer *rb_resize_target(struct ring_buffer *buffer, int cpu_id, int cpu)
{
	if (!rb_resize_wanted(buffer, cpu_id, cpu))
		return nullptr;
	struct rb_cpu_buffer *cpu_buffer = buffer->buffers[cpu];
	return cpu_buffer->nr_pages_to_update ? cpu_buffer : nullptr;
}

void rb_reset_page(struct rb_page_desc *bpage)
{
	local_set(&bpage->write, 0);
	local_set(&bpage->entries, 0);
	local_set(&bpage->page->commit, 0);
	bpage->page->timestamp = 0;
	bpage->read = 0;
	bpage->real_end = 0;
}

} // namespace

void rb_update_pages_handler(struct work_struct *work)
{
	rb_update_pages(container_of(work, struct rb_cpu_buffer, update_pages_work));
}

void rb_reset_cpu(struct rb_cpu_buffer *cpu_buffer)
{
	{
		struct list_head *head = cpu_buffer->pages;
		struct list_head *p = head;
		do {
			p->next = rb_list_head(p->next);
			p = p->next;
		} while (p != head);
	}
	struct rb_page_desc *first = list_entry(cpu_buffer->pages, struct rb_page_desc, list);
	cpu_buffer->head_page = first;
	struct list_head *p = cpu_buffer->pages;
	do {
		rb_reset_page(list_entry(p, struct rb_page_desc, list));
		p = p->next;
	} while (p != cpu_buffer->pages);
	cpu_buffer->tail_page = cpu_buffer->commit_page = first;

	struct rb_page_desc *reader = cpu_buffer->reader_page;
	INIT_LIST_HEAD(&reader->list);
	rb_reset_page(reader);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);

	local_set(&cpu_buffer->entries_bytes, 0);
	local_set(&cpu_buffer->overrun, 0);
	local_set(&cpu_buffer->commit_overrun, 0);
	local_set(&cpu_buffer->dropped_events, 0);
	local_set(&cpu_buffer->entries, 0);
	local_set(&cpu_buffer->committing, 0);
	local_set(&cpu_buffer->commits, 0);
	local_set(&cpu_buffer->pages_touched, 0);
	local_set(&cpu_buffer->pages_lost, 0);
	local_set(&cpu_buffer->pages_read, 0);
	cpu_buffer->last_pages_touch = 0;
	cpu_buffer->shortest_full = 0;
	cpu_buffer->read = 0;
	cpu_buffer->read_bytes = 0;
	cpu_buffer->write_stamp = 0;
	cpu_buffer->read_stamp = 0;
	cpu_buffer->lost_events = 0;
	cpu_buffer->last_overrun = 0;
	rb_head_page_activate(cpu_buffer);
}

int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id)
{
	if (!buffer)
		return 0;
	if (cpu_id != RING_BUFFER_ALL_CPUS && !rb_cpu(buffer, cpu_id))
		return 0;

	long nr_pages = (long)DIV_ROUND_UP(size, BUF_PAGE_SIZE);
	if (nr_pages < 2)
		nr_pages = 2;
	if (atomic_read(&buffer->resize_disabled))
		return -EBUSY;

	mutex_lock(&buffer->mutex);
	int cpu;
	for_each_cpu(cpu, &buffer->cpumask) {
		if (!rb_resize_wanted(buffer, cpu_id, cpu))
			continue;
		struct rb_cpu_buffer *cpu_buffer = buffer->buffers[cpu];
		cpu_buffer->nr_pages_to_update = nr_pages - (long)cpu_buffer->nr_pages;
		if (cpu_buffer->nr_pages_to_update <= 0)
			continue;
		INIT_LIST_HEAD(&cpu_buffer->new_pages);
		if (rb_allocate_page_list(cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages, cpu)) {
			// Memory first: nothing has changed yet, and nothing will.
			for_each_cpu(cpu, &buffer->cpumask) {
				cpu_buffer = buffer->buffers[cpu];
				cpu_buffer->nr_pages_to_update = 0;
				rb_free_new_pages(cpu_buffer);
			}
			mutex_unlock(&buffer->mutex);
			return -ENOMEM;
		}
	}

	// The change runs on the CPU that owns the ring: there it meets none of that CPU's
	// task-context writers in the middle of a record (they write with preemption off), and
	// its interrupt-context writers are kept out by the cut's interrupts-off section. Pages
	// cut out are then no writer's any more when they are freed. An offline CPU has no
	// writers, and its ring changes from here.
	// The caller's own CPU changes its ring here, with preemption off: no writer of this CPU
	// is then in the middle of a record, and no worker is needed (there are none before the
	// workqueues start at boot).
	cpus_read_lock();
	struct cpumask queued;
	cpumask_clear(&queued);
	for_each_cpu(cpu, &buffer->cpumask) {
		struct rb_cpu_buffer *cpu_buffer = rb_resize_target(buffer, cpu_id, cpu);
		if (!cpu_buffer)
			continue;
		preempt_disable();
		if (!cpu_online(cpu) || cpu == smp_processor_id()) {
			rb_update_pages(cpu_buffer);
		} else {
			queue_work_on((int)cpu, system_wq, &cpu_buffer->update_pages_work);
			cpumask_set_cpu(cpu, &queued);
		}
		preempt_enable();
	}
	for_each_cpu(cpu, &buffer->cpumask) {
		struct rb_cpu_buffer *cpu_buffer = rb_resize_target(buffer, cpu_id, cpu);
		if (!cpu_buffer)
			continue;
		if (cpumask_test_cpu(cpu, &queued))
			flush_work(&cpu_buffer->update_pages_work);
		cpu_buffer->nr_pages_to_update = 0;
	}
	cpus_read_unlock();

	if (atomic_read(&buffer->record_disabled)) {
		atomic_inc_return(&buffer->record_disabled);
		synchronize_rcu();
		for_each_cpu(cpu, &buffer->cpumask) {
			struct rb_cpu_buffer *cpu_buffer = buffer->buffers[cpu];
			unsigned long flags;
			raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
			rb_check_pages(cpu_buffer);
			raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
		}
		atomic_dec_return(&buffer->record_disabled);
	}
	mutex_unlock(&buffer->mutex);
	return 0;
}

void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	unsigned long flags;

	if (!cpu_buffer)
		return;
	mutex_lock(&buffer->mutex);
	atomic_inc_return(&buffer->resize_disabled);
	atomic_inc_return(&cpu_buffer->record_disabled);
	// Writers already past the record check finish first.
	synchronize_rcu();

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	if (!RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing))) {
		raw_spin_lock(&cpu_buffer->page_swap_lock);
		rb_reset_cpu(cpu_buffer);
		raw_spin_unlock(&cpu_buffer->page_swap_lock);
	}
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);

	atomic_dec_return(&cpu_buffer->record_disabled);
	atomic_dec_return(&buffer->resize_disabled);
	mutex_unlock(&buffer->mutex);
}

void ring_buffer_reset(struct ring_buffer *buffer)
{
	int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		ring_buffer_reset_cpu(buffer, cpu);
}

int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu)
{
	(void)buffer_a;
	(void)buffer_b;
	(void)cpu;
	return -ENODEV;
}
