// PLACEHOLDER for the steps of the control-group core that later work owns: group BPF
// programs (the group-BPF work), which replaces its rows. Until then no program can be
// attached, so each step has nothing to do.
#include "later_steps.h"

int cgroup_bpf_inherit(struct cgroup *cgrp) { return 0; }
void cgroup_bpf_offline(struct cgroup *cgrp) {}
