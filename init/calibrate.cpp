// Delay-loop calibration: how many loops of __delay fit in one jiffy. A value given on the
// command line or derived from the timer frequency is trusted; otherwise it is measured
// against the tick, coarsely first and then by binary approximation.
#include "calibrate.h"

#include <ombri/delay.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kstrtox.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>

unsigned long loops_per_jiffy = 1UL << 12;
unsigned long lpj_fine;
unsigned long preset_lpj;

__BEGIN_DECLS
int lpj_setup(char *str);
void calibration_delay_done(void);
__END_DECLS

namespace {

constexpr unsigned long loops_base = 4096;
// The binary approximation stops once the step is below 1/256 of the value.
constexpr int lps_precision = 8;

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
bool printed;

unsigned long wait_for_jiffy_edge(const struct delay_clock *clk)
{
	unsigned long j = clk->read_jiffies();
	unsigned long now;
	while ((now = clk->read_jiffies()) == j)
		;
	return now;
}

unsigned long real_jiffies(void) { return jiffies; }
const struct delay_clock tick_clock = {real_jiffies, __delay};

} // namespace

int lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

void calibration_delay_done(void) {}

unsigned long calibrate_delay_converge(const struct delay_clock *clk)
{
	// Coarse: run ever longer bands of delays from one jiffy edge to the next; the band
	// that crossed the edge is taken back, so the estimate starts below the truth.
	unsigned long lpj = 0, step = loops_base;
	unsigned long j = wait_for_jiffy_edge(clk);
	for (unsigned long band = 1;; band <<= 1) {
		step = loops_base * band;
		unsigned long i;
		for (i = 0; i < band && clk->read_jiffies() == j; i++) {
			clk->delay(step);
			lpj += step;
		}
		if (i < band || clk->read_jiffies() != j)
			break;
	}
	lpj -= step;

	unsigned long inc = step;
	for (;;) {
		unsigned long start_lpj = lpj, start_inc = inc;
		unsigned long chop_limit = lpj >> lps_precision;
		while (inc > chop_limit) {
			lpj += inc;
			j = wait_for_jiffy_edge(clk);
			clk->delay(lpj);
			if (clk->read_jiffies() != j)
				lpj -= inc;
			inc >>= 1;
		}
		// Every step kept: the truth may lie beyond what this round could reach.
		if (lpj + 2 * inc != start_lpj + 2 * start_inc)
			return lpj;
		inc *= 4;
	}
}

void calibrate_delay(void)
{
	unsigned long this_cpu = __this_cpu_read(cpu_loops_per_jiffy);
	unsigned long lpj;

	if (this_cpu) {
		lpj = this_cpu;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge(&tick_clock);
	}
	__this_cpu_write(cpu_loops_per_jiffy, lpj);
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
	loops_per_jiffy = lpj;
	printed = true;
	calibration_delay_done();
}
