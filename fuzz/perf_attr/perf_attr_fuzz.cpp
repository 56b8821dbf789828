// perf_event_open as user space calls it: each step is an attribute record of a claimed
// size (which may be shorter or longer than the bytes given), a pid, a CPU, a group
// descriptor and flags, against fake PMUs of each kind, the breakpoint PMU, the software
// and clock PMUs and an ARMv8 PMU over a model of its registers (the generic hardware,
// cache and raw types reach it), then a read
// and an ioctl on what opened. Whatever the bytes, every answer is a descriptor or an error
// the call may give; once the sequence closes its descriptors no counter is held, no
// context keeps an event or a pin, no call-chain user is left and the descriptor table is
// as it was.
#include <cstring>
#include <vector>

#include "../../kernel/events/tests/perf_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "../../drivers/perf/tests/pmu_model.h"
#include "fuzz_kernel.h"

#include <ombri/cpuhotplug.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/ioport.h>
#include <ombri/of.h>
#include <ombri/perf/arm_pmu.h>
#include <ombri/platform_device.h>

#include <ombri/fdtable.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>

namespace {

constexpr size_t UWINDOW = 8192;

bool allowed(long r)
{
	if (r >= 0)
		return true;
	switch (-r) {
	case EINVAL:
	case E2BIG:
	case EACCES:
	case EBADF:
	case ESRCH:
	case ENOENT:
	case ENODEV:
	case EOPNOTSUPP:
	case EBUSY:
	case EFAULT:
	case ENOMEM:
	case ENOSPC:
	case EOVERFLOW:
	case ENOTTY:
	case EMFILE:
	case EPERM:
	case EAGAIN:
		return true;
	default:
		return false;
	}
}

struct perf_test::pmus *p;
struct arm_pmu *armv8;

// The CPU driver's generic initialiser, for a device bound by the probe table.
int armv8_init(struct arm_pmu *pmu)
{
	armv8 = pmu;
	return ((armpmu_init_fn)armv8_pmu_of_device_ids[0].data)(pmu);
}

void chip_nop(struct irq_data *) {}

// An ARMv8 PMU on every CPU with one per-CPU interrupt of its own.
void probe_armv8()
{
	static struct irq_chip chip = {};
	chip.name = "fuzz-pmu";
	chip.irq_enable = chip.irq_disable = chip.irq_mask = chip.irq_unmask = chip_nop;
	pmu_model_test::install_model();
	FUZZ_CHECK(armpmu_hotplug_setup() == 0);
	int irq = irq_alloc_desc_from(1, 0);
	irq_set_chip_and_handler((unsigned int)irq, &chip, handle_percpu_devid_irq);
	irq_set_percpu_devid((unsigned int)irq);
	struct platform_device *pdev = platform_device_alloc("armv8-pmu", PLATFORM_DEVID_AUTO);
	struct resource res = {};
	res.start = res.end = (resource_size_t)irq;
	res.flags = IORESOURCE_IRQ;
	platform_device_add_resources(pdev, &res, 1);
	static const struct pmu_probe_info table[] = {{0, 0, armv8_init}, {0, 0, nullptr}};
	FUZZ_CHECK(arm_pmu_device_probe(pdev, nullptr, table) == 0 && armv8);
}

int held_counters()
{
	int n = 0;
	for (perf_test::fake_pmu *f : {&p->hw, &p->sw, &p->excl, &p->noirq, &p->aux, &p->second})
		for (int cpu = 0; cpu < (int)NR_CPUS; cpu++)
			n += f->in_use[cpu];
	for (int cpu = 0; cpu < (int)NR_CPUS; cpu++)
		n += (int)__builtin_popcountl(armv8->hw_events[cpu].used_mask[0]);
	return n;
}

void run_steps(const uint8_t *data, size_t size, cred_test::user_memory &um)
{
	auto w = um.alloc<unsigned char>(UWINDOW);
	unsigned char *window = w.k;
	const unsigned long ubase = (unsigned long)w.u;
	int first_free = get_unused_fd_flags(0);
	put_unused_fd((unsigned int)first_free);
	std::vector<long> fds;
	const int types[] = {p->sw.pmu.type,	   p->hw.pmu.type,	PERF_TYPE_BREAKPOINT, p->noirq.pmu.type,
			     p->excl.pmu.type,	   p->aux.pmu.type,	p->second.pmu.type,   PERF_TYPE_SOFTWARE,
			     PERF_TYPE_HARDWARE,   PERF_TYPE_HW_CACHE,	PERF_TYPE_RAW,	      armv8->pmu.type};
	size_t at = 0;
	// Step: claimed size (2 bytes), pid, cpu, group, flags, ioctl, length, record bytes.
	while (size - at >= 8) {
		u32 claimed = ((u32)data[at] | (u32)data[at + 1] << 8) % 4200;
		u8 pid_sel = data[at + 2], cpu_sel = data[at + 3], group_sel = data[at + 4];
		u8 flags = data[at + 5], ioc = data[at + 6];
		size_t len = data[at + 7];
		at += 8;
		if (len > size - at)
			len = size - at;
		memset(window, 0, UWINDOW);
		memcpy(window, data + at, len);
		at += len;
		memcpy(window + 4, &claimed, 4);
		u32 type;
		memcpy(&type, window, 4);
		// Small types name the PMUs the machine has; others stay as they are.
		if (type < 64) {
			type = (u32)types[type % (sizeof(types) / sizeof(types[0]))];
			memcpy(window, &type, 4);
		}
		pid_t pid = pid_sel % 4 == 0 ? 0 : pid_sel % 4 == 1 ? -1 : pid_sel % 4 == 2 ? 999999 : (pid_t)pid_sel;
		int cpu = cpu_sel % 7 < 5 ? (int)(cpu_sel % 7) - 1 : cpu_sel % 7 == 5 ? (int)NR_CPUS : 1000;
		int group = -1;
		if (!fds.empty() && (group_sel & 1))
			group = (int)fds[group_sel % fds.size()];
		else if (group_sel & 2)
			group = 0;
		long r = sys_perf_event_open((struct perf_event_attr *)ubase, pid, cpu, group, flags & 0x1f);
		FUZZ_CHECK_MSG(allowed(r), "open gave %ld", r);
		if (r < 0)
			continue;
		fds.push_back(r);
		static const unsigned int cmds[] = {PERF_EVENT_IOC_ENABLE, PERF_EVENT_IOC_DISABLE, PERF_EVENT_IOC_RESET,
						    PERF_EVENT_IOC_REFRESH, PERF_EVENT_IOC_PERIOD, PERF_EVENT_IOC_ID,
						    PERF_EVENT_IOC_SET_OUTPUT, PERF_EVENT_IOC_SET_FILTER,
						    PERF_EVENT_IOC_PAUSE_OUTPUT, PERF_EVENT_IOC_MODIFY_ATTRIBUTES, 0x2499};
		long ir = sys_ioctl((unsigned int)r, cmds[ioc % (sizeof(cmds) / sizeof(cmds[0]))],
				    (ioc & 0x80) ? ubase + 512 : (unsigned long)(ioc >> 4));
		FUZZ_CHECK_MSG(allowed(ir), "ioctl gave %ld", ir);
		long rr = sys_read((unsigned int)r, (char *)(ubase + 1024), (size_t)(ioc & 0x3f) * 8);
		FUZZ_CHECK_MSG(allowed(rr), "read gave %ld", rr);
	}
	// Members first: a leader closed before them keeps them in its group until they go.
	for (auto it = fds.rbegin(); it != fds.rend(); ++it)
		FUZZ_CHECK(sys_close((unsigned int)*it) == 0);
	flush_delayed_fput();
	rcu_barrier();
	FUZZ_CHECK_MSG(held_counters() == 0, "%d counters held", held_counters());
	FUZZ_CHECK(!perf_internal::callchain_in_use());
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		FUZZ_CHECK_MSG(!perf_swevent_cpu_has_hlist(cpu), "CPU %u keeps a software-event list", cpu);
	for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
		struct perf_event_context *ctx = current->perf_event_ctxp[ctxn];
		if (ctx)
			FUZZ_CHECK_MSG(!ctx->nr_events && !ctx->pin_count, "context %d: %d events, %d pins", ctxn,
				       ctx->nr_events, ctx->pin_count);
	}
	for (int cpu = 0; cpu < 4; cpu++) {
		struct perf_event_context *ctx = &p->hw.pmu.pmu_cpu_context[cpu].ctx;
		FUZZ_CHECK_MSG(!ctx->nr_events && !ctx->pin_count && atomic_read(&ctx->refcount) == 1,
			       "CPU %d context: %d events, %d pins", cpu, ctx->nr_events, ctx->pin_count);
	}
	int now_free = get_unused_fd_flags(0);
	put_unused_fd((unsigned int)now_free);
	FUZZ_CHECK_MSG(now_free == first_free, "first free descriptor %d, was %d", now_free, first_free);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	perf_test::with_perf([](cred_test::user_memory &, perf_test::pmus &pm) {
		p = &pm;
		probe_armv8();
	});
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 16384)
		return -1;
	perf_test::with_perf([&](cred_test::user_memory &um, perf_test::pmus &) { run_steps(data, size, um); });
	return 0;
}
