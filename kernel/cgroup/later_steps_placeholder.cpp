// PLACEHOLDER for the steps of the control-group core that later work owns: recursive
// statistics (the CPU-accounting work) and group BPF programs (the group-BPF work). Each
// owner replaces its rows. Until then no statistics are kept and no program can be
// attached, so each step has nothing to do.
#include "later_steps.h"

int cgroup_rstat_init(struct cgroup *cgrp) { return 0; }
void cgroup_rstat_exit(struct cgroup *cgrp) {}
void cgroup_rstat_flush(struct cgroup *cgrp) {}
void cgroup_rstat_boot(void) {}
int cgroup_bpf_inherit(struct cgroup *cgrp) { return 0; }
void cgroup_bpf_offline(struct cgroup *cgrp) {}
