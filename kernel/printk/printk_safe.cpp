// Per-CPU side buffers for printk where the log lock may not be taken: in an NMI, and in a
// section that already holds the lock or the console machinery. Text is appended without a
// lock and moved into the log later, from interrupt-context work or on panic.
#include <ombri/atomic.h>
#include <ombri/barrier.h>
#include <ombri/console.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <asm/barrier.h>

#include "context_placeholder.h"
#include "internal.h"

#define PRINTK_SAFE_CONTEXT_MASK 0x3fffffffu
#define PRINTK_NMI_DIRECT_CONTEXT_MASK 0x40000000u
#define PRINTK_NMI_CONTEXT_MASK 0x80000000u

#define SAFE_LOG_BUF_LEN (8192 - sizeof(atomic_t) * 2 - sizeof(struct irq_work))

namespace {

struct safe_log_buf {
	atomic_t len;
	atomic_t lost_count;
	struct irq_work work;
	char buffer[SAFE_LOG_BUF_LEN];
};
static_assert(sizeof(struct safe_log_buf) == 8192, "a side buffer is one 8 KiB block");
static_assert(SAFE_LOG_BUF_LEN == 8160);

u32 print_context[NR_CPUS];
safe_log_buf nmi_print_buf[NR_CPUS];
safe_log_buf safe_print_buf[NR_CPUS];

// Keeps the lines of different CPUs apart while they are moved into the log.
DEFINE_RAW_SPINLOCK(safe_read_lock);

u32 *this_context(void) { return &print_context[smp_processor_id()]; }

void queue_flush_work(safe_log_buf *s)
{
	if (printk_percpu_data_ready)
		irq_work_queue(&s->work);
}

__printf(2, 0) int safe_log_store(safe_log_buf *s, const char *fmt, va_list args)
{
	for (;;) {
		int len = atomic_read(&s->len);
		if (len >= (int)sizeof(s->buffer) - 1) {
			atomic_inc(&s->lost_count);
			queue_flush_work(s);
			return 0;
		}
		// The flusher may just have emptied the buffer: see its text gone before reusing it.
		if (!len)
			smp_rmb();
		va_list copy;
		va_copy(copy, args);
		int add = vscnprintf(s->buffer + len, sizeof(s->buffer) - (size_t)len, fmt, copy);
		va_end(copy);
		if (!add)
			return 0;
		// A flush or a nested context changed the buffer meanwhile: format again.
		if (atomic_cmpxchg(&s->len, len, len + add) != len)
			continue;
		queue_flush_work(s);
		return add;
	}
}

void flush_line(const char *text, int len)
{
	// Only the log, not the consoles: this may run where a console driver must not be called.
	printk_deferred("%.*s", len, text);
}

bool is_level_marker(const char *c, const char *end)
{
	return c + 1 < end && c[0] == KERN_SOH_ASCII && ((c[1] >= '0' && c[1] <= '7') || c[1] == 'c');
}

void flush_buffer(const char *start, size_t len)
{
	const char *c = start, *end = start + len;
	bool line_start = true;
	while (c < end) {
		if (*c == '\n') {
			flush_line(start, (int)(c - start + 1));
			start = ++c;
			line_start = true;
			continue;
		}
		if (is_level_marker(c, end)) {
			if (line_start) {
				c += 2;
				continue;
			}
			flush_line(start, (int)(c - start));
			start = c;
			line_start = true;
			continue;
		}
		line_start = false;
		c++;
	}
	if (start < end && !line_start) {
		flush_line(start, (int)(end - start));
		flush_line(KERN_CONT "\n", 3);
	}
}

void report_lost(safe_log_buf *s)
{
	int lost = atomic_xchg(&s->lost_count, 0);
	if (lost)
		printk_deferred(KERN_WARNING "Lost %d message(s)!\n", lost);
}

void safe_flush_work(struct irq_work *work)
{
	safe_log_buf *s = container_of(work, safe_log_buf, work);
	unsigned long flags;
	raw_spin_lock_irqsave(&safe_read_lock, flags);
	int i = 0;
	for (;;) {
		int len = atomic_read(&s->len);
		if ((i && len <= i) || len > (int)sizeof(s->buffer)) {
			printk_deferred(KERN_ERR "printk_safe_flush: internal error\n");
			// Whatever is there cannot be trusted: give the buffer back empty.
			atomic_set(&s->len, 0);
			break;
		}
		if (!len)
			break;
		smp_rmb();
		flush_buffer(s->buffer + i, (size_t)(len - i));
		i = len;
		if (atomic_cmpxchg(&s->len, len, 0) == len)
			break;
	}
	report_lost(s);
	raw_spin_unlock_irqrestore(&safe_read_lock, flags);
}

} // namespace

void printk_nmi_enter(void) { __atomic_full(__atomic_fetch_or(this_context(), PRINTK_NMI_CONTEXT_MASK, __ATOMIC_SEQ_CST)); }
void printk_nmi_exit(void) { __atomic_full(__atomic_fetch_and(this_context(), ~PRINTK_NMI_CONTEXT_MASK, __ATOMIC_SEQ_CST)); }

void printk_nmi_direct_enter(void)
{
	if (__atomic_load_n(this_context(), __ATOMIC_RELAXED) & PRINTK_NMI_CONTEXT_MASK)
		__atomic_full(__atomic_fetch_or(this_context(), PRINTK_NMI_DIRECT_CONTEXT_MASK, __ATOMIC_SEQ_CST));
}

void printk_nmi_direct_exit(void)
{
	__atomic_full(__atomic_fetch_and(this_context(), ~PRINTK_NMI_DIRECT_CONTEXT_MASK, __ATOMIC_SEQ_CST));
}

void __printk_safe_enter(void) { __atomic_full(__atomic_fetch_add(this_context(), 1, __ATOMIC_SEQ_CST)); }
void __printk_safe_exit(void) { __atomic_full(__atomic_fetch_sub(this_context(), 1, __ATOMIC_SEQ_CST)); }

int vprintk(const char *fmt, va_list args)
{
	// The context and the side buffers are the running CPU's: a caller that could move would
	// read another CPU's context and append to its buffer beside that CPU's own writer. A
	// preemptible caller is in no special context, so only the ordinary path runs unpinned.
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	u32 ctx = __atomic_load_n(&print_context[cpu], __ATOMIC_RELAXED);
	int len;
	if ((ctx & PRINTK_NMI_DIRECT_CONTEXT_MASK) && raw_spin_trylock(&log_lock)) {
		len = log_format_and_store(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
		raw_spin_unlock(&log_lock);
		preempt_enable();
		console_output_defer();
		return len;
	}
	if (ctx & (PRINTK_NMI_CONTEXT_MASK | PRINTK_SAFE_CONTEXT_MASK)) {
		safe_log_buf *s = ctx & PRINTK_NMI_CONTEXT_MASK ? &nmi_print_buf[cpu] : &safe_print_buf[cpu];
		len = safe_log_store(s, fmt, args);
		preempt_enable();
		return len;
	}
	preempt_enable();
	return vprintk_default(fmt, args);
}

void printk_safe_flush(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		safe_flush_work(&nmi_print_buf[cpu].work);
		safe_flush_work(&safe_print_buf[cpu].work);
	}
}

void printk_safe_flush_on_panic(void)
{
	// Another CPU may still be printing under the lock; with it stopped, nobody is.
	if (raw_spin_is_locked(&log_lock)) {
		if (num_online_cpus() > 1)
			return;
		raw_spin_lock_init(&log_lock);
	}
	if (raw_spin_is_locked(&safe_read_lock)) {
		if (num_online_cpus() > 1)
			return;
		raw_spin_lock_init(&safe_read_lock);
	}
	printk_safe_flush();
}

void printk_safe_init(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		init_irq_work(&nmi_print_buf[cpu].work, safe_flush_work);
		init_irq_work(&safe_print_buf[cpu].work, safe_flush_work);
	}
	printk_safe_flush();
}
