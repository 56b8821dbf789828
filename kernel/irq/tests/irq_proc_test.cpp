// /proc/irq and /proc/interrupts on a real proc mount: the per-interrupt files, the rules for
// affinity writes, handler directories and the rows of the interrupt listing.
#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "../../../fs/proc/tests/proc_fixture.h"

#include <asm/irq.h>
#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/seq_file.h>

#include "../internals.h"

using proc_test::proc_mount;
using proc_test::run_in_task;

extern "C" int init_irq_proc(void);
extern "C" int proc_interrupts_init(void);
extern "C" int show_interrupts(struct seq_file *p, void *v);

namespace {

// Takes the whole requested mask as the effective one, so a request for CPUs 1 and 2 is not
// narrowed to a single CPU. The callback fills the effective mask itself.
int set_affinity(struct irq_data *d, const struct cpumask *mask, bool)
{
	cpumask_copy(irq_data_get_effective_affinity_mask(d), mask);
	return IRQ_SET_MASK_OK;
}

// The affinity callback is what makes lines of this chip steerable. The name is matched literally
// in the expected listing row, so changing it means changing that row.
struct irq_chip steerable_chip = {.name = "TESTIC", .irq_mask = [](struct irq_data *) {},
				  .irq_unmask = [](struct irq_data *) {}, .irq_set_affinity = set_affinity};

irqreturn_t nop(int, void *) { return IRQ_HANDLED; }

// Only the addresses matter: they tell the actions of a shared line apart when free_irq() removes
// one.
int a_cookie, b_cookie, c_cookie;

// The tests share one process and the proc entries outlive a single mount, so the set-up runs
// once. The flag is set before the calls, so a failed set-up is not tried again by the next test.
void proc_irq_up()
{
	static bool up;
	if (!up) {
		up = true;
		EXPECT_EQ(init_irq_proc(), 0);
		EXPECT_EQ(proc_interrupts_init(), 0);
	}
}

// A line of the test chip with handlers of the given names.
unsigned int line_with(std::initializer_list<const char *> names)
{
	// Takes at most three names, one per cookie, in order: the first name gets a_cookie. With one
	// name the flags are 0; with two or three the line is requested as shared. The caller frees
	// with the same cookies.
	int irq = irq_alloc_desc_from(1, 0);
	EXPECT_GT(irq, 0);
	irq_set_chip_and_handler((unsigned int)irq, &steerable_chip, handle_simple_irq);
	int *cookies[] = {&a_cookie, &b_cookie, &c_cookie};
	int i = 0;
	for (const char *n : names)
		EXPECT_EQ(request_irq((unsigned int)irq, nop, names.size() > 1 ? IRQF_SHARED : 0, n, cookies[i++]), 0);
	return (unsigned int)irq;
}

TEST(IrqProc, FilesOfOneInterrupt)
{
	run_in_task([] {
		proc_irq_up();
		proc_mount m;
		ASSERT_EQ(nr_cpu_ids, 4u) << "the expected masks below are 4 CPUs wide";
		unsigned int irq = line_with({"uart"});
		std::string dir = "irq/" + std::to_string(irq) + "/";
		std::vector<std::string> names = m.list("irq/" + std::to_string(irq));
		// A set makes the comparison independent of the order in which the directory is read.
		// Eight entries are expected: seven files and the directory of the "uart" handler.
		std::set<std::string> got(names.begin(), names.end());
		const std::set<std::string> want = {"affinity_hint", "effective_affinity", "effective_affinity_list",
						    "node",	     "smp_affinity",	   "smp_affinity_list",
						    "spurious",	     "uart"};
		EXPECT_EQ(got, want);

		// CPU 0 is bit 0, so the mask files show "1" while the list files show "0".
		struct cpumask zero = {};
		cpumask_set_cpu(0, &zero);
		ASSERT_EQ(irq_set_affinity(irq, &zero), 0);
		EXPECT_EQ(m.read(dir + "smp_affinity"), "1\n");
		EXPECT_EQ(m.read(dir + "smp_affinity_list"), "0\n");
		EXPECT_EQ(m.read(dir + "effective_affinity"), "1\n");
		EXPECT_EQ(m.read(dir + "effective_affinity_list"), "0\n");
		EXPECT_EQ(m.read(dir + "affinity_hint"), "0\n") << "no hint";
		EXPECT_EQ(m.read(dir + "node"), "0\n");
		EXPECT_EQ(m.read(dir + "spurious"), "count 0\nunhandled 0\nlast_unhandled 0 ms\n");
		// CPUs 1 and 3 are bits 2 and 8, together 10, which reads as "a" in hex.
		struct cpumask hint = {};
		cpumask_set_cpu(1, &hint);
		cpumask_set_cpu(3, &hint);
		ASSERT_EQ(irq_set_affinity_hint(irq, &hint), 0);
		EXPECT_EQ(m.read(dir + "affinity_hint"), "a\n");
		irq_set_affinity_hint(irq, NULL);
		// Setting a hint also applied it; back to CPU 0.
		ASSERT_EQ(irq_set_affinity(irq, &zero), 0);

		// Writes: a mask in hex, a list of CPUs; none online, or only isolated ones, refused.
		const struct {
			// ret is the byte count taken, newline included, or the error. after is what
			// smp_affinity then shows, whichever file was written: the list "0,3" gives bits 1 and
			// 8, hence "9". A refused write leaves the previous mask, so the rows depend on their
			// order. "10" is hex for bit 4, CPU 4, one past the last of the four.
			const char *file, *text;
			long ret;
			const char *after;
		} writes[] = {
			{"smp_affinity", "0", -EINVAL, "1\n"},
			{"smp_affinity", "6\n", 2, "6\n"},
			{"smp_affinity_list", "0,3", 3, "9\n"},
			{"smp_affinity_list", "1-2", 3, "6\n"},
			{"smp_affinity", "g", -EINVAL, "6\n"},
			{"smp_affinity", "8", 1, "8\n"},	// the last CPU there is
			{"smp_affinity", "10", -EINVAL, "8\n"},	// the first that is not online
		};
		for (const auto &w : writes) {
			EXPECT_EQ(m.write(dir + w.file, w.text), w.ret) << w.file << " " << w.text;
			EXPECT_EQ(m.read(dir + "smp_affinity"), w.after) << w.file << " " << w.text;
		}
		// Mask 4 is CPU 2 alone and is refused; mask 5 adds CPU 0 and is accepted. The isolated
		// mask is global, so the bit is cleared again afterwards.
		cpumask_set_cpu(2, &__cpu_isolated_mask);
		EXPECT_EQ(m.write(dir + "smp_affinity", "4"), -EINVAL) << "only an isolated CPU";
		EXPECT_EQ(m.write(dir + "smp_affinity", "5"), 1) << "an isolated and a free CPU";
		cpumask_clear_cpu(2, &__cpu_isolated_mask);

		// A per-CPU line is not steered from user space.
		irq_set_status_flags(irq, IRQ_PER_CPU);
		EXPECT_EQ(m.write(dir + "smp_affinity", "1"), -EIO);
		irq_clear_status_flags(irq, IRQ_PER_CPU);

		free_irq(irq, &a_cookie);
		// Eight entries before, less the "uart" directory, leaves the seven files, which belong to
		// the line and not to the handler.
		EXPECT_TRUE(m.list(dir).size() == 7) << "the handler's directory went with it";
		irq_free_desc(irq);
		// The name is looked up again after the line is gone; the fixture reports the failed read
		// as text starting with "error".
		EXPECT_EQ(m.read(dir + "node").substr(0, 5), "error");
	});
}

TEST(IrqProc, HandlerDirectoriesOncePerName)
{
	run_in_task([] {
		proc_irq_up();
		proc_mount m;
		unsigned int irq = line_with({"eth0", "eth0", "wlan"});
		std::vector<std::string> names = m.list("irq/" + std::to_string(irq));
		EXPECT_EQ(std::count(names.begin(), names.end(), "eth0"), 1);
		EXPECT_EQ(std::count(names.begin(), names.end(), "wlan"), 1);
		free_irq(irq, &c_cookie);
		free_irq(irq, &b_cookie);
		free_irq(irq, &a_cookie);
		irq_free_desc(irq);
	});
}

TEST(IrqProc, DefaultAffinity)
{
	run_in_task([] {
		proc_irq_up();
		proc_mount m;
		// The default affinity is global and later requests may use it, so the test puts its copy
		// back. Mask 3 is CPUs 0 and 1, hence the weight of 2.
		struct cpumask saved = irq_default_affinity;
		EXPECT_EQ(m.write("irq/default_smp_affinity", "0"), -EINVAL);
		EXPECT_EQ(m.write("irq/default_smp_affinity", "3"), 1);
		EXPECT_EQ(m.read("irq/default_smp_affinity"), "3\n");
		EXPECT_EQ(bitmap_weight(cpumask_bits(&irq_default_affinity), nr_cpumask_bits), 2u);
		irq_default_affinity = saved;
	});
}

TEST(IrqProc, InterruptsListing)
{
	run_in_task([] {
		proc_irq_up();
		proc_mount m;
		unsigned int irq = line_with({"eth0", "wlan"});
		struct irq_desc *desc = irq_to_desc(irq);
		// Two events on CPU 1.
		per_cpu_ptr(desc->kstat_irqs, 1)[0] += 2;
		// A chained line that never fired stays out; one that did is shown.
		int chained = irq_alloc_desc_from(1, 0);
		irq_set_chip((unsigned int)chained, &steerable_chip);
		irq_set_chained_handler_and_data((unsigned int)chained, handle_simple_irq, nullptr);

		std::string text = m.read("interrupts");
		// The header: prec (3 below 1000 lines) + 8 spaces, then a column per online CPU.
		ASSERT_LT(nr_irqs, 1000);
		EXPECT_EQ(text.substr(0, text.find('\n') + 1),
			  std::string(11, ' ') + "CPU0       CPU1       CPU2       CPU3       \n");
		char row[160];
		// Counts are 10 wide plus a space, matching the 11 characters of each header column, so
		// the 2 lands under CPU1. Both handler names share the one row.
		snprintf(row, sizeof(row), "%3u:          0          2          0          0    TESTIC     Edge      eth0, wlan\n", irq);
		EXPECT_NE(text.find(row), std::string::npos) << text;
		char chained_row[16];
		// The leading newline ties the match to the start of a row, so the same digits elsewhere
		// in the text do not count.
		snprintf(chained_row, sizeof(chained_row), "\n%3d:", chained);
		EXPECT_EQ(text.find(chained_row), std::string::npos) << text;
		EXPECT_NE(text.find("\nIPI0:"), std::string::npos) << text;
		EXPECT_NE(text.find("       Rescheduling interrupts\n"), std::string::npos) << text;
		// The closing $ also requires the error count to be the last row.
		EXPECT_TRUE(std::regex_search(text, std::regex("\nErr:          [0-9]+\n$"))) << text;

		per_cpu_ptr(irq_to_desc((unsigned int)chained)->kstat_irqs, 0)[0] += 1;
		text = m.read("interrupts");
		EXPECT_NE(text.find(chained_row), std::string::npos) << text;
		free_irq(irq, &b_cookie);
		free_irq(irq, &a_cookie);
		irq_free_desc(irq);
	});
}

// The column width follows the number of interrupts: 3 digits below 1000, 4 from 1000.
TEST(IrqProc, ColumnWidthFollowsTheLineCount)
{
	run_in_task([] {
		// nr_irqs is a global limit of the interrupt core, so it is changed just around the one
		// call and restored before anything is checked.
		const int saved = nr_irqs;
		const struct {
			int lines;
			size_t header_spaces;
		} cases[] = {{300, 11}, {999, 11}, {1000, 12}, {9999, 12}, {10000, 13}};
		for (const auto &c : cases) {
			char buf[4096];
			struct seq_file s = {};
			s.buf = buf;
			s.size = sizeof(buf);
			nr_irqs = c.lines;
			// Position 0 is the one that prints the header.
			loff_t pos = 0;
			show_interrupts(&s, &pos);
			nr_irqs = saved;
			std::string head(buf, s.count);
			// The index of the first non-blank is the number of leading spaces: digits plus 8. So
			// 999 gives 3 + 8 = 11, 1000 gives 12 and 10000 gives 13.
			EXPECT_EQ(head.find_first_not_of(' '), c.header_spaces) << c.lines;
		}
	});
}

} // namespace
