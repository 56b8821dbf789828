// The flow dissector's program entry: a dissector program fills the keys of one packet's
// headers, and the offsets it leaves are held inside the data.
#include <ombri/filter_skb.h>
#include <ombri/flow_dissector.h>
#include <ombri/preempt.h>
#include <ombri/string.h>

bool bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
		      unsigned int flags)
{
	struct bpf_flow_keys *keys = ctx->flow_keys;
	memset(keys, 0, sizeof(*keys));
	keys->n_proto = proto;
	keys->nhoff = (u16)nhoff;
	keys->thoff = (u16)nhoff;
	keys->flags = flags;
	preempt_disable();
	u32 result = BPF_PROG_RUN(prog, ctx);
	preempt_enable();
	int lo = nhoff, n = keys->nhoff;
	keys->nhoff = (u16)(n < lo ? lo : n > hlen ? hlen : n);
	int t = keys->thoff;
	keys->thoff = (u16)(t < keys->nhoff ? keys->nhoff : t > hlen ? hlen : t);
	return result == BPF_OK;
}
