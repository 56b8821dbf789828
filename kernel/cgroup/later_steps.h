// Steps of the core that belong to features of their own: recursive statistics
// (kernel/cgroup/rstat.cpp), the legacy release agent (kernel/cgroup/cgroup-v1.cpp) and BPF
// programs of groups (kernel/bpf/cgroup.cpp).
#pragma once

#include <ombri/cgroup.h>

extern "C" {
// The legacy release agent: a group that may have become empty.
void cgroup1_check_for_release(struct cgroup *cgrp);
// Recursive statistics of a group on the default hierarchy.
int cgroup_rstat_init(struct cgroup *cgrp);
void cgroup_rstat_exit(struct cgroup *cgrp);
void cgroup_rstat_flush(struct cgroup *cgrp);
void cgroup_rstat_boot(void);
// The base lines of "cpu.stat".
void cgroup_base_stat_cputime_show(struct seq_file *seq);
// BPF programs a group inherits from its parent, and drops when it goes offline.
int cgroup_bpf_inherit(struct cgroup *cgrp);
void cgroup_bpf_offline(struct cgroup *cgrp);
}
