// The membarrier call: a barrier on every CPU that runs threads of interest, by a grace
// period (global) or by cross-CPU calls to the CPUs whose run-queue copy of the running
// address space's registrations asks for it (expedited).
#include "sched.h"

#include <ombri/atomic.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/membarrier.h>
#include <ombri/mm_struct.h>
#include <ombri/rcupdate.h>
#include <ombri/smp.h>
#include <ombri/syscalls.h>
#include <uapi/ombri/membarrier.h>

namespace {

constexpr int membarrier_cmd_bitmask =
	MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED |
	MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE;
static_assert(membarrier_cmd_bitmask == 0x7f);

void ipi_mb(void *)
{
	smp_mb();
}

// The return to user space after the call serialises the core; the barrier orders memory.
void ipi_sync_core(void *)
{
	smp_mb();
	isb();
}

void ipi_sync_rq_state(void *info)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(info);
	if (current->mm != mm)
		return;
	this_rq()->mm_barrier_state = atomic_read(&mm->membarrier_state);
	smp_mb();
}

// Runs fn, and waits for it, on the online CPUs (other than this one unless `self`) whose
// current task `wanted` picks.
template <typename F> void barrier_on(smp_call_func_t fn, void *info, bool self, F wanted)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	cpus_read_lock();
	rcu_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *p = rcu_dereference(cpu_rq(cpu)->curr);
		if (wanted(cpu, p))
			cpumask_set_cpu(cpu, &mask);
	}
	rcu_read_unlock();
	preempt_disable();
	if (!self)
		cpumask_clear_cpu(smp_processor_id(), &mask);
	on_each_cpu_mask(&mask, fn, info, true);
	preempt_enable();
	cpus_read_unlock();
}

long membarrier_global_expedited(void)
{
	if (num_online_cpus() == 1)
		return 0;
	smp_mb(); // the caller's accesses before the barriers
	barrier_on(ipi_mb, nullptr, false, [](unsigned int cpu, struct task_struct *p) {
		return (READ_ONCE(cpu_rq(cpu)->mm_barrier_state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED) &&
		       !(p->flags & PF_KTHREAD);
	});
	smp_mb(); // the barriers before the caller's later accesses
	return 0;
}

long membarrier_private_expedited(bool sync_core)
{
	struct mm_struct *mm = current->mm;
	int ready = sync_core ? MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY
			      : MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY;
	if (!mm || !(atomic_read(&mm->membarrier_state) & ready))
		return -EPERM;
	if (atomic_read(&mm->mm_users) == 1 || num_online_cpus() == 1)
		return 0;
	smp_mb();
	barrier_on(sync_core ? ipi_sync_core : ipi_mb, nullptr, false,
		   [mm](unsigned int, struct task_struct *p) { return p->mm == mm; });
	smp_mb();
	return 0;
}

// Every later switch to mm sees its new bits; the CPUs running it now are given them.
void sync_runqueues_membarrier_state(struct mm_struct *mm)
{
	if (atomic_read(&mm->mm_users) == 1 || num_online_cpus() == 1) {
		this_rq()->mm_barrier_state = atomic_read(&mm->membarrier_state);
		smp_mb();
		return;
	}
	synchronize_rcu();
	barrier_on(ipi_sync_rq_state, mm, true, [mm](unsigned int, struct task_struct *p) { return p->mm == mm; });
}

long membarrier_register(int ready, int state)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EPERM;
	if (atomic_read(&mm->membarrier_state) & ready)
		return 0;
	atomic_fetch_or(state, &mm->membarrier_state);
	sync_runqueues_membarrier_state(mm);
	atomic_fetch_or(ready, &mm->membarrier_state);
	return 0;
}

} // namespace

// At a switch of address space: the run queue's copy follows the address space now running.
void membarrier_switch_mm(struct rq *rq, struct mm_struct *prev_mm, struct mm_struct *next_mm)
{
	if (prev_mm == next_mm)
		return;
	int state = next_mm ? atomic_read(&next_mm->membarrier_state) : 0;
	if (READ_ONCE(rq->mm_barrier_state) != state)
		WRITE_ONCE(rq->mm_barrier_state, state);
}

void membarrier_exec_mmap(struct mm_struct *mm)
{
	smp_mb(); // the old address space's accesses before the new one's state
	atomic_set(&mm->membarrier_state, 0);
	this_rq()->mm_barrier_state = 0;
}

SYSCALL_DEFINE2(membarrier, int, cmd, unsigned int, flags)
{
	if (flags)
		return -EINVAL;
	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		return membarrier_cmd_bitmask;
	case MEMBARRIER_CMD_GLOBAL:
		if (num_online_cpus() > 1)
			synchronize_rcu();
		return 0;
	case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
		return membarrier_global_expedited();
	case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
		return membarrier_register(MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY, MEMBARRIER_STATE_GLOBAL_EXPEDITED);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
		return membarrier_private_expedited(false);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
		return membarrier_register(MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY, MEMBARRIER_STATE_PRIVATE_EXPEDITED);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_private_expedited(true);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_register(MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY,
					   MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE);
	default:
		return -EINVAL;
	}
}
