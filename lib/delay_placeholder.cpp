// PLACEHOLDER for the delay loops, until the architected-timer work lands (it deletes this
// file and brings the event-stream wait). Without the event stream the whole wait is a
// spin on the free-running counter, which is what the real routine does then too.
#include <asm/processor.h>
#include <asm/timex.h>
#include <ombri/delay.h>

void __delay(unsigned long ticks)
{
	cycles_t start = get_cycles();
	while (get_cycles() - start < ticks)
		cpu_relax();
}
