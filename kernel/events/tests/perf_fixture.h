// Performance events on the host: the core started once on the simulated machine, fake
// PMUs of the kinds a driver can be (a hardware one with a chosen number of counters, a
// software one, an exclusive one, one without an interrupt, one with an AUX area and
// address filters), and the system call through a user memory window.
#pragma once

#include "../../../fs/tests/event_files_fixture.h"

#include <functional>
#include <vector>

#include <ombri/file.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/perf_event.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <asm/hw_breakpoint.h>
#include <uapi/ombri/perf_event.h>

#include "../internal.h"

extern "C" {
long sys_perf_event_open(struct perf_event_attr *, pid_t, int, int, unsigned long);
long sys_close(unsigned int);
long sys_read(unsigned int, char *, size_t);
long sys_ioctl(unsigned int, unsigned int, unsigned long);
}

namespace perf_test {

constexpr int kCpu = 2;

// A PMU the test drives: add fails once its counters are taken on that CPU.
struct fake_pmu {
	struct pmu pmu = {};
	int counters = 2;
	int in_use[NR_CPUS] = {};
	int adds = 0;
	int cpu_adds[NR_CPUS] = {};
	int starts = 0;
	void *aux_private = nullptr;

	static fake_pmu *of(struct perf_event *event) { return container_of(event->pmu, fake_pmu, pmu); }
	static int event_init(struct perf_event *event)
	{
		if (event->attr.type != (u32)event->pmu->type)
			return -ENOENT;
		return 0;
	}
	static int add(struct perf_event *event, int flags)
	{
		fake_pmu *f = of(event);
		int cpu = (int)smp_processor_id();
		if (f->in_use[cpu] >= f->counters)
			return -EAGAIN;
		f->in_use[cpu]++;
		f->adds++;
		f->cpu_adds[cpu]++;
		event->hw.state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
		return 0;
	}
	static void del(struct perf_event *event, int)
	{
		of(event)->in_use[smp_processor_id()]--;
		event->hw.state = PERF_HES_STOPPED;
	}
	static void start(struct perf_event *event, int)
	{
		of(event)->starts++;
		event->hw.state = 0;
	}
	static void stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
	static void read(struct perf_event *) {}
	static void *setup_aux(struct perf_event *, void **, int, bool) { return (void *)1; }
	static void free_aux(void *) {}
	static int validate(struct list_head *) { return 0; }
	static void sync(struct perf_event *) {}

	// kind: the task-context kind; caps: capability bits.
	fake_pmu(const char *name, int counters_, int kind, int caps, unsigned int filters = 0, bool aux = false)
	{
		counters = counters_;
		pmu.task_ctx_nr = kind;
		pmu.capabilities = caps;
		pmu.event_init = event_init;
		pmu.add = add;
		pmu.del = del;
		pmu.start = start;
		pmu.stop = stop;
		pmu.read = read;
		pmu.nr_addr_filters = filters;
		if (filters) {
			pmu.addr_filters_validate = validate;
			pmu.addr_filters_sync = sync;
		}
		if (aux) {
			pmu.setup_aux = setup_aux;
			pmu.free_aux = free_aux;
		}
		EXPECT_EQ(perf_pmu_register(&pmu, name, -1), 0);
	}
};

// The core and its PMUs, made once per process from a task.
struct pmus {
	fake_pmu hw{"fake_hw", 2, perf_hw_context, 0};
	fake_pmu sw{"fake_sw", 1000, perf_sw_context, 0};
	fake_pmu excl{"fake_excl", 4, perf_hw_context, PERF_PMU_CAP_EXCLUSIVE | PERF_PMU_CAP_HETEROGENEOUS_CPUS};
	fake_pmu noirq{"fake_noirq", 4, perf_hw_context, PERF_PMU_CAP_NO_INTERRUPT | PERF_PMU_CAP_HETEROGENEOUS_CPUS};
	fake_pmu aux{"fake_aux", 4, perf_hw_context, PERF_PMU_CAP_HETEROGENEOUS_CPUS, 2, true};
	// A second hardware owner without the heterogeneous capability: no task contexts.
	fake_pmu second{"fake_second", 4, perf_hw_context, 0};
};

inline pmus &the_pmus()
{
	static pmus *p;
	if (!p) {
		num_bp_slots = 6;
		num_wp_slots = 4;
		EXPECT_EQ(perf_event_init(), 0);
		EXPECT_EQ(init_hw_breakpoint(), 0);
		p = new pmus;
	}
	return *p;
}

// Runs fn in a task with descriptors, user memory and the PMUs.
inline void with_perf(std::function<void(cred_test::user_memory &, pmus &)> fn)
{
	event_files_test::run_with_event_files([&](cred_test::user_memory &um) {
		// The second hardware owner is warned about once, on purpose.
		testing::internal::CaptureStderr();
		pmus &p = the_pmus();
		testing::internal::GetCapturedStderr();
		fn(um, p);
		flush_delayed_fput();
		rcu_barrier();
	});
}

inline struct perf_event_attr attr_of(fake_pmu &f, u64 config = 0)
{
	struct perf_event_attr a = {};
	a.type = (u32)f.pmu.type;
	a.size = sizeof(a);
	a.config = config;
	a.exclude_kernel = 0;
	return a;
}

inline long open_event(cred_test::user_memory &um, const struct perf_event_attr &a, pid_t pid, int cpu,
		       int group = -1, unsigned long flags = 0)
{
	auto u = um.alloc<struct perf_event_attr>(1);
	*u.k = a;
	return sys_perf_event_open(u.u, pid, cpu, group, flags);
}

inline void close_fd(long fd)
{
	EXPECT_EQ(sys_close((unsigned int)fd), 0);
	flush_delayed_fput();
}

inline struct perf_event *event_of(long fd)
{
	struct file *f = fget((unsigned int)fd);
	struct perf_event *e = perf_get_event(f);
	fput(f);
	return e;
}

// Runs fn on a CPU with interrupts off, as its timer interrupt would.
inline void on_cpu(int cpu, std::function<void()> fn)
{
	smp_call_function_single(
		cpu, [](void *info) { (*static_cast<std::function<void()> *>(info))(); }, &fn, 1);
}

// What the counting hardware does while an event is on it.
inline void advance(fake_pmu &f, int cpu, s64 n)
{
	on_cpu(cpu, [&] {
		struct perf_event *e;
		struct perf_event_context *ctx = &f.pmu.pmu_cpu_context[cpu].ctx;
		list_for_each_entry(e, &ctx->event_list, event_entry)
			if (e->pmu == &f.pmu && e->state == PERF_EVENT_STATE_ACTIVE)
				local64_add(n, &e->count);
	});
}

// A buffer of n data pages attached to an event, as a mapping would attach it.
inline struct perf_buffer *attach_buffer(struct perf_event *e, int pages, bool writable = true)
{
	struct perf_buffer *rb = perf_rb_alloc(pages, 0, kCpu, writable ? RING_BUFFER_WRITABLE : 0);
	EXPECT_NE(rb, nullptr);
	spin_lock(&rb->attach_lock);
	list_add_tail_rcu(&e->rb_entry, &rb->attached_events);
	spin_unlock(&rb->attach_lock);
	rcu_assign_pointer(e->rb, rb);
	return rb;
}

// The records a one-page buffer holds, with the first bytes of each body.
struct record {
	u32 type;
	u16 misc, size;
	u8 body[256];
};

inline std::vector<record> records(struct perf_buffer *rb)
{
	std::vector<record> out;
	u64 head = rb->control_page->data_head;
	u8 *data = static_cast<u8 *>(rb->data_page[0]);
	for (u64 pos = 0; pos < head;) {
		record r = {};
		struct perf_event_header h;
		memcpy(&h, data + (pos & 4095), 8);
		r.type = h.type;
		r.misc = h.misc;
		r.size = h.size;
		memcpy(r.body, data + ((pos + 8) & 4095), h.size > 8 ? (h.size - 8 < 256 ? h.size - 8 : 256) : 0);
		out.push_back(r);
		if (!h.size)
			break;
		pos += h.size;
	}
	return out;
}

} // namespace perf_test
