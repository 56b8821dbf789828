// What user space writes to /proc/irq/N/smp_affinity, smp_affinity_list and
// /proc/irq/default_smp_affinity, as those files hand it to the interrupt core: the first
// input byte picks the file, the rest is the text. Afterwards a write either failed with an
// error and left the masks as they were, or returned its byte count and left a mask that
// holds an online CPU.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/radix-tree.h>

extern "C" ssize_t irq_affinity_proc_write(unsigned int irq, const char *text, size_t count, bool list);
extern "C" ssize_t irq_default_affinity_proc_write(const char *text, size_t count);

namespace {

int set_affinity(struct irq_data *d, const struct cpumask *mask, bool)
{
	cpumask_copy(irq_data_get_effective_affinity_mask(d), mask);
	return IRQ_SET_MASK_OK;
}

void nop(struct irq_data *) {}

struct irq_chip steerable_chip = {.name = "FUZZ", .irq_mask = nop, .irq_unmask = nop, .irq_set_affinity = set_affinity};

unsigned int line;

unsigned int the_line()
{
	if (!line) {
		fuzz::boot_slab();
		// The descriptor table, as boot makes it before the first controller; two CPUs
		// online, so a mask can name one that is and one that is not.
		radix_tree_init();
		FUZZ_CHECK(early_irq_init() == 0);
		set_cpu_online(0, true);
		set_cpu_online(1, true);
		int irq = irq_alloc_desc_from(1, 0);
		FUZZ_CHECK(irq > 0);
		line = (unsigned int)irq;
		irq_set_chip_and_handler(line, &steerable_chip, handle_simple_irq);
	}
	return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	fuzz::quiet_console();
	unsigned int irq = the_line();
	const unsigned int which = data[0] % 3;
	fuzz::text_input text(data + 1, size - 1, 4096);
	struct cpumask *mask = which == 2 ? &irq_default_affinity : irq_data_get_affinity_mask(irq_get_irq_data(irq));
	struct cpumask before;
	cpumask_copy(&before, mask);
	ssize_t ret = which == 2 ? irq_default_affinity_proc_write(text.str(), text.len())
				 : irq_affinity_proc_write(irq, text.str(), text.len(), which == 1);
	if (ret < 0) {
		FUZZ_CHECK(ret >= -4095);
		FUZZ_CHECK(cpumask_equal(mask, &before));
	} else {
		FUZZ_CHECK((size_t)ret == text.len());
		FUZZ_CHECK(cpumask_intersects(mask, cpu_online_mask));
	}
	return 0;
}
