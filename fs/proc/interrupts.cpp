// /proc/interrupts: the interrupt core prints one row per position, the header with the
// first and the architecture's rows after the last interrupt.
#include "internal.h"

#include <ombri/init.h>
#include <ombri/irqdesc.h>
#include <ombri/seq_file.h>

__BEGIN_DECLS
int show_interrupts(struct seq_file *p, void *v);
int proc_interrupts_init(void);
__END_DECLS

namespace {

// Positions 0..nr_irqs: nr_irqs itself is the row of the architecture's extras.
void *int_seq_start(struct seq_file *f, loff_t *pos)
{
	(void)f;
	return *pos <= nr_irqs ? pos : NULL;
}

void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
	(void)v;
	(*pos)++;
	return int_seq_start(f, pos);
}

void int_seq_stop(struct seq_file *f, void *v)
{
	(void)f;
	(void)v;
}

const struct seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

} // namespace

int proc_interrupts_init(void)
{
	proc_create_seq("interrupts", 0, NULL, &int_seq_ops);
	return 0;
}
fs_initcall(proc_interrupts_init);
