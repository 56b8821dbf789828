/* What the tables of the networking program types share between their files: the
 * instruction emitter of the rewrites, the range tests of the checkers and the helper set
 * every type starts from. */
#ifndef OMBRI_NET_CORE_FILTER_INTERNAL_H
#define OMBRI_NET_CORE_FILTER_INTERNAL_H

#include <ombri/bpf.h>
#include <ombri/filter.h>

namespace bpf_net {

struct emitter {
	struct bpf_insn *p;
	void operator()(struct bpf_insn insn) { *p++ = insn; }
};

inline bool within(int off, int start, int end) { return off >= start && off < end; }

inline bool narrow_read_ok(int size) { return size == 1 || size == 2 || size == 4; }

// The map, time, random and CPU helpers, and the lock and print helpers for CAP_SYS_ADMIN.
const struct bpf_func_proto *base_func_proto(enum bpf_func_id func_id);

} // namespace bpf_net

#endif
