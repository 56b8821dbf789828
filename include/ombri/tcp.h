/* TCP's records: the connection (`tcp_sock`), TCP's view of a queued buffer's control block,
 * the options received, the pluggable congestion-control operations and the delivery-rate
 * sample, with the constants and small helpers the engine's files share. */
#ifndef OMBRI_TCP_H
#define OMBRI_TCP_H

#include <ombri/hrtimer_types.h>
#include <ombri/inet_connection_sock.h>
#include <ombri/ip.h>
#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/net_namespace.h>
#include <ombri/rbtree.h>
#include <ombri/skbuff.h>
#include <ombri/win_minmax.h>
#include <uapi/ombri/tcp.h>

struct module;
struct percpu_counter;
struct saved_syn;
struct tcp_fastopen_request;

/* Sizes the engine keeps whatever our records weigh. */
#define MAX_TCP_HEADER 320        /* head room in front of every TCP buffer */
#define TCP_SMALL_BUF_TRUESIZE 641 /* one buffer's overhead plus one: the small-queue floor */
#define TCP_COLLAPSE_BUF 3712      /* largest buffer that collapsing builds */
#define TCP_RCV_SEG_OVERHEAD 960   /* charged per received segment beyond advmss */

#define TCP_MSS_DEFAULT 536U
#define TCP_MSS_DESIRED 1220U
#define TCP_MIN_MSS 88U
#define TCP_BASE_MSS 1024
// The header length field counts 32-bit words up to 15, so a header has at most 60 bytes, of which
// 20 are fixed and 40 remain for options.
#define MAX_TCP_OPTION_SPACE 40
// A shift of 14 turns the 16-bit window field into at most 65535 << 14, just under 2^30. That
// keeps a window well inside the 2^31 range in which before() can order sequence numbers.
#define TCP_MAX_WSCALE 14U
// Four blocks take 2 + 4 * 8 = 34 bytes of option space; beside a 10-byte timestamps option only
// three fit (10 + 26 = 36, where four would need 44). The block arrays in tcp_sock are written
// with a literal 4, so a new value here must be carried over to them.
#define TCP_NUM_SACKS 4
#define TCP_MAX_QUICKACKS 16U
#define TCP_FASTRETRANS_THRESH 3
#define TCP_INIT_CWND 10
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_PINGPONG_THRESH 3

// Timer bounds in jiffies, scaled from HZ by integer division: HZ / 5 is 200 ms and HZ / 25 is 40
// ms, which at HZ 250 makes 50 and 10 ticks.
#define TCP_RTO_MIN ((unsigned)(HZ / 5))
#define TCP_TIMEOUT_MIN 2U
#define TCP_TIMEOUT_FALLBACK ((unsigned)(3 * HZ))
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2U))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_DELACK_MIN ((unsigned)(HZ / 25))
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define TCP_KEEPALIVE_PROBES 9
// This and TCP_PAWS_MSL are in seconds, not jiffies, because they are added to ts_recent_stamp and
// compared with tcp_seconds().
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_MSL 60
#define TCP_PAWS_WINDOW 1

#define TCP_URG_VALID 0x0100
#define TCP_URG_NOTYET 0x0200
#define TCP_URG_READ 0x0400

#define TCP_ECN_OK 1
#define TCP_ECN_QUEUE_CWR 2
#define TCP_ECN_DEMAND_CWR 4
#define TCP_ECN_SEEN 8

#define TCP_NAGLE_OFF 1
#define TCP_NAGLE_CORK 2
#define TCP_NAGLE_PUSH 4

#define TCP_NO_QUEUE 0
#define TCP_RECV_QUEUE 1
#define TCP_SEND_QUEUE 2

// Bits 0 and 2, so that both fit a three-bit field such as sack_ok; tcp_is_sack takes any nonzero
// value there as SACK in use.
#define TCP_SACK_SEEN (1 << 0)
#define TCP_DSACK_SEEN (1 << 2)

/* The header flag byte of a control block. */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80
// A SYN that offers ECN sets both ECE and CWR: 0x02 | 0x40 | 0x80 = 0xc2. Testing for one of the
// two bits alone would not tell such an offer from other uses of the flag.
#define TCPHDR_SYN_ECN (TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR)

/* The options as received: the socket's own record, or a scratch one. */
struct tcp_options_received {
	int ts_recent_stamp; /* seconds when ts_recent was stored */
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	// The widths add up to exactly 16 bits (1 + 1 + 1 + 1 + 3 + 1 + 4 + 4), which puts num_sacks
	// at byte 18. One more bit would open a new unit and break the assertion below. Four bits per
	// window shift are enough for TCP_MAX_WSCALE.
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 3, smc_ok : 1, snd_wscale : 4,
		rcv_wscale : 4;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};
static_assert(__builtin_offsetof(struct tcp_options_received, num_sacks) == 18, "options received");
static_assert(__builtin_offsetof(struct tcp_options_received, mss_clamp) == 22, "options received");
static_assert(sizeof(struct tcp_options_received) == 24, "options received");

// Resets only the flags a handshake negotiates and the peer's window shift. The timestamps,
// num_sacks, user_mss, mss_clamp and rcv_wscale keep their old values, so a caller with a scratch
// record must set those itself.
static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
	rx_opt->smc_ok = 0;
}

// Big-endian, as the option carries it. The fields must be converted to host order, as in
// tcp_sack_block, before before() or after() can compare them.
struct tcp_sack_block_wire {
	__be32 start_seq;
	__be32 end_seq;
};

// The host-order form of a block. As in the SACK option, end_seq is the number just after the last
// byte covered, so the length is end_seq - start_seq even across a wrap.
struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

/* A Fast Open cookie: len -1 means no option, 0 a request. */
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_FASTOPEN_COOKIE_SIZE 8
struct tcp_fastopen_cookie {
	u8 val[TCP_FASTOPEN_COOKIE_MAX];
	// Signed, because -1 has to be told apart from the empty cookie of a request; the longest
	// cookie, 16 bytes, fits easily.
	s8 len;
	bool exp;
};

/* TCP's view of a buffer's 48-byte control block while it sits in a TCP queue. */
#define TCPCB_SACKED_ACKED 0x01
#define TCPCB_SACKED_RETRANS 0x02
#define TCPCB_LOST 0x04
// The union of the three tags above (0x01 | 0x02 | 0x04). Masking sacked with it yields the
// buffer's present state without TCPCB_REPAIRED and TCPCB_EVER_RETRANS, which are not part of it.
#define TCPCB_TAGBITS 0x07
#define TCPCB_REPAIRED 0x10
#define TCPCB_EVER_RETRANS 0x80
// 0x02 | 0x80 | 0x10 = 0x92: nonzero for a buffer marked as retransmitted now or earlier, or as
// repaired.
#define TCPCB_RETRANS (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED)

struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	// Both views share the same four bytes: a write to tcp_tw_isn destroys the segment count and
	// size that tcp_skb_pcount and tcp_skb_mss read, so only one view can be in use at a time.
	union {
		u32 tcp_tw_isn; /* a time-wait socket's verdict on a new SYN */
		struct {
			u16 tcp_gso_segs;
			u16 tcp_gso_size;
		};
	};
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u8 txstamp_ack : 1, eor : 1, has_rxtstamp : 1, unused : 5;
	u32 ack_seq;
	// Starts at byte 24, not 20, as the 64-bit stamps need 8-byte alignment. The tx view takes 4 +
	// 4 + 8 + 8 = 24 bytes and so fills the 48-byte block exactly; a further field there fails the
	// size assertion. Writing tx overwrites the IP options kept in header.
	union {
		struct {
			u32 in_flight : 30, is_app_limited : 1, unused : 1;
			u32 delivered;
			u64 first_tx_mstamp;
			u64 delivered_mstamp;
		} tx;
		union {
			struct inet_skb_parm h4;
		} header;
	};
};
static_assert(sizeof(struct tcp_skb_cb) == sizeof(((struct sk_buff *)nullptr)->cb), "TCP control block");
static_assert(__builtin_offsetof(struct tcp_skb_cb, ack_seq) == 16, "TCP control block");
static_assert(__builtin_offsetof(struct tcp_skb_cb, header) == 24, "TCP control block");
// Reinterprets the buffer's cb bytes in place, without a copy or a check. The fields mean
// something only while TCP owns the buffer, since other layers use the same bytes for their own
// data.
#define TCP_SKB_CB(skb) ((struct tcp_skb_cb *)&((skb)->cb[0]))

/* One ACK's delivery-rate sample. */
struct rate_sample {
	u64 prior_mstamp;
	u32 prior_delivered;
	s32 delivered;       /* -1: invalid */
	long interval_us;    /* -1: invalid */
	u32 snd_interval_us;
	u32 rcv_interval_us;
	long rtt_us;
	int losses;
	u32 acked_sacked;
	u32 prior_in_flight;
	bool is_app_limited;
	bool is_retrans;
	bool is_ack_delayed;
};

/* What an algorithm's pkts_acked is told. */
struct ack_sample {
	u32 pkts_acked;
	s32 rtt_us;
	u32 in_flight;
};

enum tcp_ca_event {
	CA_EVENT_TX_START,
	CA_EVENT_CWND_RESTART,
	CA_EVENT_COMPLETE_CWR,
	CA_EVENT_LOSS,
	CA_EVENT_ECN_NO_CE,
	CA_EVENT_ECN_IS_CE,
};

// These bits are numbered apart from the TCP_ACKF_* ones and must be translated: the window-update
// bits happen to agree at 2, but CA_ACK_ECE is 4 while TCP_ACKF_ECE is 0x40.
enum tcp_ca_ack_event_flags {
	CA_ACK_SLOWPATH = 1 << 0,
	CA_ACK_WIN_UPDATE = 1 << 1,
	CA_ACK_ECE = 1 << 2,
};

#define TCP_CA_NAME_MAX 16
#define TCP_CA_MAX 128
// Room for TCP_CA_MAX names of full length: 16 * 128 = 2048 bytes.
#define TCP_CA_BUF_MAX (TCP_CA_NAME_MAX * TCP_CA_MAX)
#define TCP_CA_UNSPEC 0
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2
#define TCP_CONG_MASK (TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN)

union tcp_cc_info;

/* A congestion-control algorithm; its per-socket state lives in icsk_ca_priv. */
struct tcp_congestion_ops {
	struct list_head list;
	u32 key;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	void (*in_ack_event)(struct sock *sk, u32 flags);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, const struct ack_sample *sample);
	u32 (*min_tso_segs)(struct sock *sk);
	u32 (*sndbuf_expand)(struct sock *sk);
	void (*cong_control)(struct sock *sk, const struct rate_sample *rs);
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, union tcp_cc_info *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

#define ICSK_CA_PRIV_SIZE 104
static_assert(sizeof(((struct inet_connection_sock *)nullptr)->icsk_ca_priv) == ICSK_CA_PRIV_SIZE, "algorithm state");
// Hands out storage inside the socket itself, so an algorithm allocates nothing but must keep its
// state within ICSK_CA_PRIV_SIZE bytes. The cast also drops const: a caller with a const socket
// still gets a writable pointer.
static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }

/* Work that arrived while a user held the socket lock, run by tcp_release_cb. */
enum tsq_enum {
	TSQ_THROTTLED,
	TSQ_QUEUED,
	TCP_TSQ_DEFERRED,
	TCP_WRITE_TIMER_DEFERRED,
	TCP_DELACK_TIMER_DEFERRED,
	TCP_MTU_REDUCED_DEFERRED,
};
// Masks for the bit numbers above. TCP_WRITE_TIMER_DEFERRED is bit 3 and its mask is 8, so bit
// operations take the names of the first list and tests on the whole word those of this one.
enum tsq_flags {
	TSQF_THROTTLED = 1UL << TSQ_THROTTLED,
	TSQF_QUEUED = 1UL << TSQ_QUEUED,
	TCPF_TSQ_DEFERRED = 1UL << TCP_TSQ_DEFERRED,
	TCPF_WRITE_TIMER_DEFERRED = 1UL << TCP_WRITE_TIMER_DEFERRED,
	TCPF_DELACK_TIMER_DEFERRED = 1UL << TCP_DELACK_TIMER_DEFERRED,
	TCPF_MTU_REDUCED_DEFERRED = 1UL << TCP_MTU_REDUCED_DEFERRED,
};

// The four real values 0 to 3 just fit the two bits of chrono_type. chrono_stat has three slots,
// none for TCP_CHRONO_UNSPEC, so its index has to be the type minus one; 3 used directly would run
// past the array.
enum tcp_chrono {
	TCP_CHRONO_UNSPEC,
	TCP_CHRONO_BUSY,
	TCP_CHRONO_RWND_LIMITED,
	TCP_CHRONO_SNDBUF_LIMITED,
	__TCP_CHRONO_MAX,
};

/* The connection. */
struct tcp_sock {
	// Must stay the first member, because tcp_sk gets from a struct sock to this record by a plain
	// cast with no offset.
	struct inet_connection_sock inet_conn;

	/* Reception: the header-prediction word and the receive sequence. */
	u16 tcp_header_len; /* 20, or 32 with timestamps */
	u16 gso_segs;       /* segment count of the size goal */
	__be32 pred_flags;  /* 0: no fast path */
	u64 bytes_received;
	u32 segs_in;
	u32 data_segs_in;
	u32 rcv_nxt;
	u32 copied_seq;
	u32 rcv_wup;
	u32 rcv_wnd;
	u32 rcv_ssthresh;
	u32 window_clamp;
	u32 rcv_ooopack;
	u32 rcv_rtt_last_tsecr;
	u32 urg_seq;
	u16 urg_data;
	u16 advmss;
	struct rb_root out_of_order_queue;
	struct sk_buff *ooo_last_skb;
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	struct {
		u32 rtt_us; /* x 8 */
		u32 seq;
		u64 time;
	} rcv_rtt_est;
	struct {
		u32 space;
		u32 seq;
		u64 time;
	} rcvq_space;
	u8 compressed_ack;
	u32 compressed_ack_rcv_nxt;
	struct hrtimer compressed_ack_timer;
	u32 last_oow_ack_time; /* jiffies, 0 = never */

	/* The send sequence and window. */
	u32 snd_una;
	// The next number to send, while snd_una is the oldest one not yet acknowledged. Both wrap at
	// 2^32, so their order must be tested with before() and after(); a plain < fails after the
	// wrap.
	u32 snd_nxt;
	u32 snd_sml;
	u32 snd_up;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 write_seq;
	u32 pushed_seq;
	u32 notsent_lowat;
	u32 mss_cache;
	u32 rcv_tstamp; /* jiffies of the last ACK */
	u32 lsndtime;   /* jiffies of the last data sent */
	u32 tsoffset;

	/* ACK and SACK accounting. */
	u32 packets_out;
	u32 retrans_out;
	u32 sacked_out;
	u32 lost_out;
	u32 max_packets_out;
	u32 cwnd_usage_seq;
	u32 delivered;
	u32 delivered_ce;
	u32 lost;
	u64 bytes_acked;
	u32 dsack_dups;
	u32 reordering;
	u32 reord_seen;
	int lost_cnt_hint;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;
	struct sk_buff *highest_sack;
	struct tcp_sack_block recv_sack_cache[4];
	struct rb_root tcp_rtx_queue; /* sent buffers by seq */
	struct list_head tsorted_sent_queue;

	/* Recovery and undo. */
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_used;
	u32 snd_cwnd_stamp;
	u32 prior_cwnd;
	u32 prior_ssthresh; /* 0: undo forbidden */
	u32 prr_delivered;
	u32 prr_out;
	u32 high_seq;
	u32 undo_marker; /* 0: no undo possible */
	int undo_retrans;
	u32 retrans_stamp; /* ms of the first retransmission */
	u32 total_retrans;
	u64 bytes_retrans;
	u32 tlp_high_seq; /* 0: no probe out */
	u8 tlp_retrans : 1, frto : 1, is_sack_reneg : 1, is_cwnd_limited : 1, rate_app_limited : 1, unused_bits : 3;
	u8 ecn_flags;
	struct {
		u64 mstamp;
		u32 rtt_us;
		u32 end_seq;
		u32 last_delivered;
		u8 reo_wnd_steps;
		u8 reo_wnd_persist : 5, dsack_seen : 1, advanced : 1;
	} rack;

	/* Options and RTT. */
	struct tcp_options_received rx_opt;
	// Kept in eighths so that averaging does not lose the fraction: a smoothed time of 40 ms is
	// stored as 320000, and __tcp_set_rto shifts it right by 3 to get 40000 us.
	u32 srtt_us;     /* x 8 */
	u32 mdev_us;     /* x 4 */
	u32 mdev_max_us;
	// Enters the retransmission timeout unshifted in __tcp_set_rto, so it holds the whole variance
	// term in plain microseconds, unlike srtt_us.
	u32 rttvar_us;
	u32 rtt_seq;
	struct minmax rtt_min;
	u64 tcp_mstamp;      /* us */
	u64 tcp_clock_cache; /* ns */

	/* Delivery-rate sampling. */
	u32 app_limited;
	u64 first_tx_mstamp;
	u64 delivered_mstamp;
	u32 rate_delivered;
	u32 rate_interval_us;

	/* User settings. */
	u8 nonagle : 4, thin_lto : 1, recvmsg_inq : 1, repair : 1, save_syn : 1;
	u8 repair_queue;
	u8 keepalive_probes;
	u8 fastopen_connect : 1, fastopen_no_cookie : 1, syn_data : 1, syn_fastopen : 1, syn_fastopen_exp : 1,
		syn_fastopen_ch : 1, syn_data_acked : 1, fastopen_client_fail : 1;
	unsigned int keepalive_time;
	unsigned int keepalive_intvl;
	int linger2;
	u32 tcp_tx_delay; /* us */
	u8 bpf_sock_ops_cb_flags;
	struct saved_syn *saved_syn;

	/* Life cycle. */
	struct tcp_fastopen_request *fastopen_req;
	struct request_sock *fastopen_rsk; /* RCU */

	/* Transmit side. */
	u64 tcp_wstamp_ns; /* earliest departure of the next segment */
	u32 segs_out;
	u32 data_segs_out;
	u64 bytes_sent;
	u32 chrono_start;
	u32 chrono_stat[3];
	u8 chrono_type : 2, unused_chrono : 6;
	struct list_head tsq_node;
	struct hrtimer pacing_timer;
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;
	u32 mtu_info;
};

// A cast without a type check, which also drops const. The pointer must belong to a full TCP
// connection; a connection request, for example, has the different layout of tcp_request_sock.
static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }

/* A TCP connection request on a listener. */
struct tcp_request_sock_ops;
struct tcp_request_sock {
	// Must stay first: tcp_rsk casts the generic request straight to this record.
	struct inet_request_sock req;
	const struct tcp_request_sock_ops *af_specific;
	u64 snt_synack; /* us, 0 = not sent */
	bool tfo_listener;
	u32 txhash;
	u32 rcv_isn;
	u32 snt_isn;
	u32 ts_off;
	u32 last_oow_ack_time;
	u32 rcv_nxt;
};
static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

/* What one ACK did, as the receive path tells its steps. */
#define TCP_ACKF_DATA 0x1
#define TCP_ACKF_WIN_UPDATE 0x2
#define TCP_ACKF_DATA_ACKED 0x4
#define TCP_ACKF_RETRANS_DATA_ACKED 0x8
#define TCP_ACKF_SYN_ACKED 0x10
#define TCP_ACKF_DATA_SACKED 0x20
#define TCP_ACKF_ECE 0x40
#define TCP_ACKF_LOST_RETRANS 0x80
#define TCP_ACKF_SLOWPATH 0x100
#define TCP_ACKF_ORIG_SACK_ACKED 0x200
#define TCP_ACKF_SND_UNA_ADVANCED 0x400
#define TCP_ACKF_DSACKING_ACK 0x800
#define TCP_ACKF_SET_XMIT_TIMER 0x1000
#define TCP_ACKF_SACK_RENEGING 0x2000
#define TCP_ACKF_UPDATE_TS_RECENT 0x4000
#define TCP_ACKF_NO_CHALLENGE_ACK 0x8000
#define TCP_ACKF_ACK_MAYBE_DELAYED 0x10000
#define TCP_ACKF_ACKED (TCP_ACKF_DATA_ACKED | TCP_ACKF_SYN_ACKED)
// With any of these bits (0x17 together) the ACK carried data, changed the window or acknowledged
// something new, and so does not count as a duplicate.
#define TCP_ACKF_NOT_DUP (TCP_ACKF_DATA | TCP_ACKF_WIN_UPDATE | TCP_ACKF_ACKED)
#define TCP_ACKF_CA_ALERT (TCP_ACKF_DATA_SACKED | TCP_ACKF_ECE | TCP_ACKF_DSACKING_ACK)
// New data acknowledged either cumulatively or by SACK (0x34). A duplicate SACK alone is left out,
// since it reports data that had already arrived.
#define TCP_ACKF_FORWARD_PROGRESS (TCP_ACKF_ACKED | TCP_ACKF_DATA_SACKED)

/* What an outgoing segment's options hold, before they are written. */
#define OPTION_SACK_ADVERTISE (1 << 0)
#define OPTION_TS (1 << 1)
#define OPTION_WSCALE (1 << 3)
#define OPTION_FAST_OPEN_COOKIE (1 << 8)
// Passed writable to tcp_syn_option_set and tcp_established_options but const to
// tcp_write_options: the choice of options comes first, the bytes follow from it. The bits in
// options say which of the other fields count, and the highest, bit 8, needs the 16-bit width.
struct tcp_out_options {
	u16 options;
	u16 mss;
	u8 ws;
	u8 num_sack_blocks;
	u8 hash_size;
	u32 tsval, tsecr;
	struct tcp_fastopen_cookie *fastopen_cookie;
};

/* Sequence numbers and timestamps compare modulo 2^32. */
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
// Swaps the arguments: after(0x10, 0xfffffff0) becomes before(0xfffffff0, 0x10), whose difference
// is -32 as a signed number, so it is true across the wrap. The order means something only for
// distances below 2^31; at exactly 2^31 each number is before the other.
#define after(seq2, seq1) before(seq1, seq2)
// Tests seq2 <= seq1 <= seq3 with both ends included, by comparing distances from seq2. From
// 0xfffffff0 to 0x10 the span is 0x20 and the number 0 lies 0x10 into it, so it is inside despite
// the wrap.
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// Packets believed to have left the network. The plain sum requires that no packet is counted as
// both SACKed and lost.
static inline unsigned int tcp_left_out(const struct tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }
// With 10 packets out, 3 SACKed, 2 lost and 1 retransmitted, 10 - 5 + 1 = 6 are in flight. The
// arithmetic is unsigned, so counters that disagree give a huge value rather than a negative one,
// and every change to one must keep the others in step.
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - tcp_left_out(tp) + tp->retrans_out;
}
// At equality the connection is already in congestion avoidance. With the threshold at
// TCP_INFINITE_SSTHRESH, any window below that counts as slow start.
static inline bool tcp_in_slow_start(const struct tcp_sock *tp) { return tp->snd_cwnd < tp->snd_ssthresh; }
static inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok != 0; }
static inline bool tcp_is_reno(const struct tcp_sock *tp) { return !tcp_is_sack(tp); }

/* The congestion window is used fully: in slow start while below twice the largest flight,
 * else when the last flight was limited by it. */
static inline bool tcp_is_cwnd_limited(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	// Slow start may double the window in a round trip, so growth is allowed up to twice what was
	// really used: with a largest flight of 10 packets, a window of 19 is limited and one of 20 is
	// not.
	if (tcp_in_slow_start(tp))
		return tp->snd_cwnd < 2 * tp->max_packets_out;
	return tp->is_cwnd_limited;
}

static inline u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	// The state number becomes a bit, so one mask tests for two states. In both, a reduction is
	// under way and snd_ssthresh is its target, which must not be raised from the current window.
	if ((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery))
		return tp->snd_ssthresh;
	// Two shifts instead of a multiplication, each rounding down: a window of 10 gives 5 + 2 = 7.
	// With a threshold of 5 the result is then 7, so a window that has grown is remembered.
	u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
	return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}

/* A socket's keepalive settings, else the namespace's. */
static inline int keepalive_intvl_when(const struct tcp_sock *tp)
{
	// Zero means unset here and in the two functions below, so a socket cannot override the
	// namespace with an interval, a time or a probe count of 0.
	return tp->keepalive_intvl ? (int)tp->keepalive_intvl
				   : sock_net((const struct sock *)tp)->ipv4.sysctl_tcp_keepalive_intvl;
}
static inline int keepalive_time_when(const struct tcp_sock *tp)
{
	return tp->keepalive_time ? (int)tp->keepalive_time
				  : sock_net((const struct sock *)tp)->ipv4.sysctl_tcp_keepalive_time;
}
static inline int keepalive_probes(const struct tcp_sock *tp)
{
	return tp->keepalive_probes ? tp->keepalive_probes
				    : sock_net((const struct sock *)tp)->ipv4.sysctl_tcp_keepalive_probes;
}

// Reads the stored count and computes nothing, so tcp_gso_segs must have been set before the
// buffer is counted; the same holds for the size in tcp_skb_mss.
static inline int tcp_skb_pcount(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
static inline int tcp_skb_mss(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb) { return (struct tcphdr *)skb_transport_header(skb); }
// doff counts 32-bit words: 5 gives the bare 20 bytes, 8 gives the 32 of a header with timestamps,
// and 15 the largest, 60. It does not tell whether the buffer holds that many bytes.
static inline unsigned int __tcp_hdrlen(const struct tcphdr *th) { return th->doff * 4; }
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb) { return __tcp_hdrlen(tcp_hdr(skb)); }

/* The retransmit queue, a tree of sent buffers by sequence. */
#define rb_to_skb(rb) rb_entry_safe(rb, struct sk_buff, rbnode)
// rb_to_skb passes a null node through as a null buffer, so an empty tree yields null here and in
// skb_rb_last, and skb_rb_next yields null after the last buffer; loops can end on that.
static inline struct sk_buff *skb_rb_first(const struct rb_root *root) { return rb_to_skb(rb_first(root)); }
static inline struct sk_buff *skb_rb_last(const struct rb_root *root) { return rb_to_skb(rb_last(root)); }
static inline struct sk_buff *skb_rb_next(struct sk_buff *skb) { return rb_to_skb(rb_next(&skb->rbnode)); }
// The leftmost node has the lowest sequence number, so this is the oldest buffer still in the
// queue, or null when the queue is empty.
static inline struct sk_buff *tcp_rtx_queue_head(const struct sock *sk) { return skb_rb_first(&tcp_sk(sk)->tcp_rtx_queue); }

/* Clocks: the socket's cached nanoseconds and microseconds, jiffies, and the millisecond
 * timestamp clock. */
#define TCP_TS_HZ 1000
__BEGIN_DECLS
u64 tcp_clock_ns(void);
u32 tcp_seconds(void);
__END_DECLS
#define tcp_jiffies32 ((u32)jiffies)
static inline u32 tcp_time_stamp(const struct tcp_sock *tp) { return (u32)(tp->tcp_mstamp / 1000); }
static inline u64 tcp_skb_timestamp_us(const struct sk_buff *skb) { return skb->skb_mstamp_ns / 1000; }
// Clamped at 0 when t1 is not later than t0: 100 and 150 give 0, not a huge unsigned number. The
// result is cut to 32 bits, so it is exact only for spans below about 71 minutes.
static inline u32 tcp_stamp_us_delta(u64 t1, u64 t0) { return (u32)((s64)(t1 - t0) > 0 ? t1 - t0 : 0); }
static inline u32 tcp_min_rtt(const struct tcp_sock *tp) { return minmax_get(&tp->rtt_min); }

/* The timestamp checks against replayed old segments. */
static inline bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
	// Passes a timestamp that is at most paws_win ticks older than ts_recent: with 1000 stored,
	// 999 fails at 0 but passes at TCP_PAWS_WINDOW. The signed difference keeps this right when
	// the clock wraps.
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
		return true;
	// A millisecond clock advances by 2^31 in about 24.8 days, after which a newer timestamp looks
	// older. Once ts_recent has stood for 24 days it can no longer be judged against, so the
	// segment passes.
	if ((s32)(tcp_seconds() - (u32)(rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS)) >= 0)
		return true;
	// Some peers send 0 in their SYN's timestamp.
	if (!rx_opt->ts_recent)
		return true;
	return false;
}

// True means that the segment is too old to accept. The window of 0 lets an equal timestamp
// through, as several segments may be sent within one tick.
static inline bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst)
{
	if (tcp_paws_check(rx_opt, 0))
		return false;
	// A reset after a long silence is taken: the peer may have restarted with its clock.
	if (rst && (s32)(tcp_seconds() - (u32)(rx_opt->ts_recent_stamp + TCP_PAWS_MSL)) >= 0)
		return false;
	return true;
}

/* Header prediction: the fourth header word expected of an in-order segment that only
 * acknowledges (PSH and the reserved bits aside). */
#define TCP_HP_BITS (~(TCP_RESERVED_BITS | TCP_FLAG_PSH))
static inline void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
	// The length field is the top four bits in units of 4 bytes, so len / 4 << 28 is the same as
	// len << 26; 0x00100000 is the ACK flag. A length of 32 and a window of 500 give 0x801001f4.
	// snd_wnd must be the unscaled 16-bit value, or it would spill into the flags.
	tp->pred_flags = cpu_to_be32((u32)(tp->tcp_header_len << 26) | 0x00100000u | snd_wnd);
}
// The header carries the window before scaling, so the shift is undone first: 64000 with a shift
// of 7 is expected as 500.
static inline void tcp_fast_path_on(struct tcp_sock *tp) { __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale); }
// The window is part of the match, so a segment that changes it does not take the fast path, nor
// does one with another header length or any flag besides ACK and PSH. A pred_flags of 0 cannot
// match a valid header, whose length field is at least 5.
static inline bool tcp_header_predicted(const struct tcp_sock *tp, const struct tcphdr *th)
{
	return (tcp_flag_word(th) & TCP_HP_BITS) == tp->pred_flags;
}

// Applies the upper limit only; a timeout that is too short passes unchanged.
static inline void tcp_bound_rto(const struct sock *sk)
{
	if (inet_csk(sk)->icsk_rto > TCP_RTO_MAX)
		inet_csk(sk)->icsk_rto = TCP_RTO_MAX;
}
// Returns jiffies: 320000 in srtt_us and 200000 in rttvar_us give 40000 + 200000 us, or 240 ms. No
// limit is applied here, so the caller has to bound the result, as tcp_bound_rto does once it is
// stored.
static inline u32 __tcp_set_rto(const struct tcp_sock *tp) { return (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us); }

__BEGIN_DECLS
/* Start-up: the memory limits from the buffer pages free at boot. */
void tcp_init_mem_limits(unsigned int ehash_buckets, unsigned long free_pages);

// tcp_time_stamp reads the cached tcp_mstamp and not the clock, so this has to run before code
// that needs the present time; between calls the socket's time stands still.
void tcp_mstamp_refresh(struct tcp_sock *tp);

/* Options, timestamps and RTT. */
void tcp_parse_options(const struct net *net, struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc);
// Takes the time of the last such ACK by pointer because tcp_sock and tcp_request_sock each keep
// their own.
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time);
void tcp_store_ts_recent(struct tcp_sock *tp);
void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq);
bool tcp_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
		    struct rate_sample *rs);
void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req);
void tcp_set_rto(struct sock *sk);
void tcp_rearm_rto(struct sock *sk);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);
int tcp_win_from_space(const struct sock *sk, int space);
void tcp_fast_path_check(struct sock *sk);
void tcp_set_pacing_rate(struct sock *sk);
void tcp_expand_sndbuf_and_wake(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);

/* ACK pacing and the receive window. */
void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks);
void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks);
bool tcp_in_quickack_mode(struct sock *sk);
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb);
void tcp_update_ato(struct sock *sk);
int tcp_space(const struct sock *sk);
int tcp_full_space(const struct sock *sk);
u32 __tcp_select_window(struct sock *sk);
u16 tcp_select_advertised_window(struct sock *sk);

/* Of the life cycle: memory pressure and the orphan and memory check. */
extern unsigned long tcp_memory_pressure;
// Per-CPU counters: a quick read may lag behind by what the CPUs have not yet folded in, so an
// exact value needs a full sum.
extern struct percpu_counter tcp_orphan_count;
extern struct percpu_counter tcp_sockets_allocated;
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_leave_memory_pressure(struct sock *sk);
bool tcp_under_memory_pressure(const struct sock *sk);
bool tcp_check_oom(struct sock *sk, int shift);
void tcp_reset_xmit_timer(struct sock *sk, const int what, unsigned long when, const unsigned long max_when);
u64 tcp_pacing_delay_ns(const struct sock *sk, const struct sk_buff *skb);

/* Congestion-window states and reductions. */
void tcp_set_ca_state(struct sock *sk, const u8 ca_state);
void tcp_init_undo(struct tcp_sock *tp);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_init_cwnd_reduction(struct sock *sk);
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int flag);
void tcp_end_cwnd_reduction(struct sock *sk);
void tcp_enter_cwr(struct sock *sk);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
void tcp_cwnd_restart(struct sock *sk, s32 delta);
void tcp_add_reno_sack(struct sock *sk, int num_dupack);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_mtu_probe_failed(struct sock *sk);
void tcp_mtu_probe_succeeded(struct sock *sk);
bool tcp_any_retrans_done(const struct sock *sk);
bool tcp_packet_delayed(const struct tcp_sock *tp);
bool tcp_may_undo(const struct tcp_sock *tp);
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss);
void tcp_settle_open(struct sock *sk);
bool tcp_undo_after_recovery(struct sock *sk);
bool tcp_undo_by_dsack(struct sock *sk);
bool tcp_undo_loss(struct sock *sk, bool frto_undo);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb);
void tcp_enter_loss(struct sock *sk);

/* Delivery-rate samples and RACK. */
#define TCP_RACK_LOSS_DETECTION 0x1
#define TCP_RACK_STATIC_REO_WND 0x2
#define TCP_RACK_NO_DUPTHRESH 0x4
#define TCP_RACK_RECOVERY_THRESH 16
void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb);
void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs);
void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs);
void tcp_rate_check_app_limited(struct sock *sk);
u32 tcp_rack_reo_wnd(const struct sock *sk);
s32 tcp_rack_skb_timeout(struct tcp_sock *tp, struct sk_buff *skb, u32 reo_wnd);
void tcp_rack_advance(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time);
void tcp_rack_update_reo_wnd(struct sock *sk, struct rate_sample *rs);
bool tcp_rack_mark_lost(struct sock *sk);

/* The time model of the timers. */
u32 tcp_timeout_init(struct sock *sk);
unsigned int tcp_model_timeout(struct sock *sk, unsigned int boundary, unsigned int rto_base);
bool tcp_retrans_time_model(struct sock *sk, unsigned int boundary, unsigned int timeout);
int tcp_orphan_retry_limit(struct sock *sk, bool alive);
unsigned long tcp_probe0_when(const struct sock *sk, unsigned long max_when);
u32 tcp_clamp_probe0_to_user_timeout(const struct sock *sk, u32 when);
u32 tcp_clamp_rto_to_user_timeout(const struct sock *sk);
u32 keepalive_time_elapsed(const struct tcp_sock *tp);

/* Probes for a lost tail. */
s64 tcp_rto_delta_us(const struct sock *sk);
bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto);

/* Segment size and path-MTU search. */
int __tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
int tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
unsigned int tcp_current_mss(struct sock *sk);

/* The options of an outgoing segment. */
unsigned int tcp_syn_option_set(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts);
void tcp_write_options(struct tcp_sock *tp, u8 *ptr, const struct tcp_out_options *opts);
void tcp_select_initial_window(const struct sock *sk, int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);

/* The congestion-control registry and Reno. */
extern struct tcp_congestion_ops tcp_reno;
// The registry links the caller's own record through its list member, so the record must stay in
// place until it is unregistered.
int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
u32 tcp_ca_get_key_by_name(struct net *net, const char *name, bool *ecn_ca);
// No length is passed, so the buffer must have room for TCP_CA_NAME_MAX bytes;
// tcp_get_default_congestion_control asks the same of its name argument.
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
const struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
const struct tcp_congestion_ops *tcp_ca_lookup_or_load(struct net *net, const char *name, bool cap_net_admin);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
void tcp_ca_switch_reinit(struct sock *sk, const struct tcp_congestion_ops *ca);
int tcp_set_default_congestion_control(struct net *net, const char *name);
void tcp_get_default_congestion_control(struct net *net, char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
// Takes the list of names as writable memory, so pass a private copy and not a string literal.
int tcp_set_allowed_congestion_control(char *val);
int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool reinit, bool cap_net_admin);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);
u32 tcp_reno_undo_cwnd(struct sock *sk);
__END_DECLS

#endif
