/* The event description perf_event_open takes, as the programs that open counters on
 * themselves fill it (the flag bits live in one 64-bit word). */
#ifndef USR_LIB_PERF_ATTR_H
#define USR_LIB_PERF_ATTR_H

struct attr {
	unsigned int type, size;
	unsigned long long config, sample_period, sample_type, read_format, flags;
	unsigned int wakeup_events, bp_type;
	unsigned long long bp_addr, bp_len, branch_sample_type, sample_regs_user;
	unsigned int sample_stack_user;
	int clockid;
	unsigned long long sample_regs_intr;
	unsigned int aux_watermark;
	unsigned short sample_max_stack, reserved;
};

/* A description of one counter of type and config, every other field 0. */
static inline void perf_attr_init(struct attr *a, unsigned int type, unsigned long long config)
{
	unsigned char *p = (unsigned char *)a;
	for (unsigned i = 0; i < sizeof(*a); i++)
		p[i] = 0;
	a->type = type;
	a->size = sizeof(*a);
	a->config = config;
}

#endif
