/* CPU devices: each logical CPU as a device on the "cpu" subsystem. */
#ifndef OMBRI_CPU_DEVICE_H
#define OMBRI_CPU_DEVICE_H

#include <ombri/device.h>

/* Each logical CPU's record embeds the struct device that represents it to the driver core, so the
   record's storage must last as long as that device is in use. register_cpu ties a record to a CPU
   number, and get_cpu_device looks up the device by number. */
struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

__BEGIN_DECLS
extern struct bus_type cpu_subsys;
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
/* Like the other show functions here, it gets no buffer length, so the caller must supply enough
   room. */
ssize_t cpu_show_meltdown(char *buf);
ssize_t cpu_show_spectre_v1(char *buf);
ssize_t cpu_show_spectre_v2(char *buf);
ssize_t cpu_show_spec_store_bypass(char *buf);
ssize_t cpu_show_l1tf(char *buf);
ssize_t cpu_show_mds(char *buf);
ssize_t cpu_show_tsx_async_abort(char *buf);
ssize_t cpu_show_itlb_multihit(char *buf);
ssize_t cpu_show_srbds(char *buf);
ssize_t cpu_show_mmio_stale_data(char *buf);
ssize_t cpu_show_retbleed(char *buf);
__END_DECLS

#endif
