// The verifier and run-time operations by program type. Each program type's owner installs
// its tables when that type is built; an empty slot refuses loads of its type.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/filter_skb.h>

static_assert(BPF_PROG_TYPE_SK_SKB == 14 && BPF_PROG_TYPE_LWT_SEG6LOCAL == 19 &&
		      BPF_PROG_TYPE_FLOW_DISSECTOR == 22 && BPF_PROG_TYPE_CGROUP_DEVICE == 15 && BPF_PROG_TYPE_CGROUP_SYSCTL == 23 &&
		      BPF_PROG_TYPE_CGROUP_SOCKOPT == 25,
	      "the slots below");

const struct bpf_verifier_ops *bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE] = {
	nullptr,
	&sk_filter_verifier_ops,   // 1 socket filter
	&kprobe_verifier_ops,	   // 2 probe events
	&tc_cls_act_verifier_ops,  // 3 traffic-control classifier
	&tc_cls_act_verifier_ops,  // 4 traffic-control action
	&tracepoint_verifier_ops,  // 5 trace events
	&xdp_verifier_ops,	   // 6 XDP frames
	&perf_event_verifier_ops,  // 7 perf-event samples
	&cg_skb_verifier_ops,	   // 8 group packets
	&cg_sock_verifier_ops,	   // 9 group sockets
	&lwt_in_verifier_ops,	   // 10 tunnel input
	&lwt_out_verifier_ops,	   // 11 tunnel output
	&lwt_xmit_verifier_ops,	   // 12 tunnel transmit
	&sock_ops_verifier_ops,	   // 13 socket operations
	&sk_skb_verifier_ops,	   // 14 stream parser
	&cg_dev_verifier_ops,	   // 15 device access
	nullptr,		   // 16
	&raw_tracepoint_verifier_ops, // 17 raw tracepoints
	&cg_sock_addr_verifier_ops, // 18 group socket addresses
	&lwt_seg6local_verifier_ops, // 19 segment-routing tunnel
	nullptr,		     // 20
	&sk_reuseport_verifier_ops,  // 21 reuseport selection
	&flow_dissector_verifier_ops, // 22 flow dissector
	&cg_sysctl_verifier_ops,						 // 23 sysctl access
	&raw_tracepoint_writable_verifier_ops,					 // 24 writable raw tracepoints
	&cg_sockopt_verifier_ops,						 // 25 socket options
};

const struct bpf_prog_ops *bpf_prog_type_table[__MAX_BPF_PROG_TYPE] = {
	nullptr,
	&sk_filter_prog_ops,
	&kprobe_prog_ops,
	&tc_cls_act_prog_ops,
	&tc_cls_act_prog_ops,
	&tracepoint_prog_ops,
	&xdp_prog_ops, // 6
	&perf_event_prog_ops,
	&cg_skb_prog_ops,
	&cg_sock_prog_ops,
	&lwt_in_prog_ops,
	&lwt_out_prog_ops,
	&lwt_xmit_prog_ops,
	&sock_ops_prog_ops,
	&sk_skb_prog_ops,
	&cg_dev_prog_ops, // 15 device access
	nullptr, // 16
	&raw_tracepoint_prog_ops,
	&cg_sock_addr_prog_ops,
	&lwt_seg6local_prog_ops,
	nullptr, // 20
	&sk_reuseport_prog_ops,
	&flow_dissector_prog_ops,
	&cg_sysctl_prog_ops,							 // 23 sysctl access
	&raw_tracepoint_writable_prog_ops,					 // 24
	&cg_sockopt_prog_ops,							 // 25 socket options
};
