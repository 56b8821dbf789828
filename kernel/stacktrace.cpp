// Printing saved call traces.
#include <ombri/bug.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/stacktrace.h>

// Formats arrays of saved code addresses one symbol per line, either to the log or into a caller's
// bounded buffer.
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	if (WARN_ON(!entries))
		return;
	for (unsigned int i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
			int spaces)
{
	if (WARN_ON(!entries))
		return 0;
	int total = 0;
	for (unsigned int i = 0; i < nr_entries && size; i++) {
		int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
		total += generated;
		// snprintf reports the untruncated length: with 10 bytes left and a 25-byte line, total
		// grows by 25 and the loop ends.
		if ((size_t)generated >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= (size_t)generated;
		}
	}
	return total;
}
