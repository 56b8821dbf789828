/* Kernel threads that live with their CPU: one per CPU for each registered descriptor,
 * parked while the CPU is down, running only on it while it is up. Also the per-CPU
 * hotplug state word through which a dying CPU and the one taking it down agree on its
 * death. */
#ifndef OMBRI_SMPBOOT_H
#define OMBRI_SMPBOOT_H

#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/types.h>

struct task_struct;

/* Owned by the client, which keeps it for as long as it is registered. */
struct smp_hotplug_thread {
	/* Filled with each CPU's thread. */
	struct task_struct *__percpu *store;
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	/* Once per CPU after creation, with the thread parked. */
	void (*create)(unsigned int cpu);
	/* On the thread's first run on its CPU. */
	void (*setup)(unsigned int cpu);
	/* When the thread is stopped after it ran setup; online tells whether its CPU is. */
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	/* The client parks and unparks the threads itself: this service leaves them parked. */
	bool selfparking;
	/* Name format with the CPU number as its one argument. */
	const char *thread_comm;
};

/* The CPU's hotplug state as its bring-up and take-down code reports it. */
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_DEAD 0x0007
#define CPU_DEAD_FROZEN 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_BROKEN 0x000B

__BEGIN_DECLS
/* Creates and (unless self-parking) unparks a thread for every online CPU: 0, or the error
 * of the first creation that failed, with every thread made so far destroyed again. */
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);

/* The CPU-hotplug callbacks: threads are made before a CPU comes up, unparked once it is
 * online and parked before it goes down. */
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

/* The CPU's idle task made ready to run it, or -ENOMEM when it has none. */
struct task_struct *cpu_idle_task_get(unsigned int cpu);

int cpu_report_state(int cpu);
/* 0 when the CPU may be brought up (it died cleanly), -EBUSY when it reported a death the
 * survivor had given up on, -EAGAIN when it never reported one, -EIO otherwise. */
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
/* On a surviving CPU, may sleep: whether the CPU reported its death within `seconds`. */
bool cpu_wait_death(unsigned int cpu, int seconds);
/* On the dying CPU: whether the survivor was still waiting for the report. */
bool cpu_report_death(void);
__END_DECLS

#endif
