// PLACEHOLDER for the steps of the control-group core that later work owns: the legacy
// release agent (the legacy-hierarchy work) and group BPF programs (the group-BPF work).
// Each owner replaces its rows. Until then no legacy hierarchy exists to have a release
// agent and no program can be attached, so each step has nothing to do.
#include "later_steps.h"

void cgroup1_check_for_release(struct cgroup *cgrp) {}
int cgroup_bpf_inherit(struct cgroup *cgrp) { return 0; }
void cgroup_bpf_offline(struct cgroup *cgrp) {}
