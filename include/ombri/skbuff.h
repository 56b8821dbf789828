/* Socket buffers: the header record of one packet reference (sk_buff), the data area it
 * points into, which ends in the record shared by all clones (skb_shared_info), the
 * fast-clone pair and the locked packet queue. The layouts are fixed: modules built outside
 * the image read these records, reserved and vendor words included. */
#ifndef OMBRI_SKBUFF_H
#define OMBRI_SKBUFF_H

#include <ombri/types.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/atomic.h>
#include <ombri/refcount.h>
#include <ombri/spinlock.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/gfp.h>
#include <ombri/bvec.h>
#include <ombri/bug.h>
#include <ombri/string.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/checksum.h>
#include <ombri/byteorder.h>
#include <uapi/ombri/if_ether.h>

// Describes network packets and supplies the inline operations on them. A header holds lengths and
// offsets into a data area, and the bytes may continue in page fragments or in a chain of further
// packets, both recorded behind the linear area. Two counts govern ownership: users for the header
// itself and dataref for the data that clones share, so code checks them before it writes or
// frees. Inlines handle the cases the linear part can satisfy and leave reallocation or paged work
// to the out-of-line functions. Many names with leading underscores skip a check, a lock or a
// count that their caller must then provide. Later sections add checksum upkeep, extensions, VLAN
// tags, segmentation and zero-copy completion on the same two records.
struct net_device;
struct sock;
struct napi_struct;
struct skb_ext;
struct kmem_cache;

#define SMP_CACHE_BYTES_SKB 64
// Rounds up to a multiple of 64 by adding 63 and clearing the low six bits, which works because 64
// is a power of two: 344 becomes 384 and 384 stays 384.
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES_SKB - 1)) & ~(SMP_CACHE_BYTES_SKB - 1))

// Sets the size of the shared info: 72 bytes of fields and 17 descriptors of 16 bytes make the 344
// asserted below. Changing it moves every size derived from that record.
#define MAX_SKB_FRAGS 17
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 0

/* Checksum states (ip_summed). */
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3
// The largest value the two-bit csum_level field can hold.
#define SKB_MAX_CSUM_LEVEL 3

/* Packet types (pkt_type). */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5
#define PACKET_USER 6
// The last value that fits the three-bit pkt_type field.
#define PACKET_KERNEL 7

// Values of the two-bit fclone field, which tells whether a header stands alone or is one half of
// a sk_buff_fclones pair, and so how its memory must be released.
enum {
	SKB_FCLONE_UNAVAILABLE = 0,
	SKB_FCLONE_ORIG = 1,
	SKB_FCLONE_CLONE = 2,
};

/* tx_flags of the shared info. */
enum {
	SKBTX_HW_TSTAMP = 1 << 0,
	SKBTX_SW_TSTAMP = 1 << 1,
	SKBTX_IN_PROGRESS = 1 << 2,
	SKBTX_DEV_ZEROCOPY = 1 << 3,
	SKBTX_WIFI_STATUS = 1 << 4,
	SKBTX_SHARED_FRAG = 1 << 5,
	SKBTX_SCHED_TSTAMP = 1 << 6,
};
// Sets both bits together: the first marks destructor_arg as in use for zero-copy, the second
// warns that the fragment pages may be shared with someone outside the packet.
#define SKBTX_ZEROCOPY_FRAG (SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG)

enum {
	SKB_GSO_TCPV4 = 1 << 0,
	SKB_GSO_DODGY = 1 << 1,
	SKB_GSO_TCP_ECN = 1 << 2,
	SKB_GSO_TCP_FIXEDID = 1 << 3,
	SKB_GSO_TCPV6 = 1 << 4,
	SKB_GSO_FCOE = 1 << 5,
	SKB_GSO_GRE = 1 << 6,
	SKB_GSO_GRE_CSUM = 1 << 7,
	SKB_GSO_IPXIP4 = 1 << 8,
	SKB_GSO_IPXIP6 = 1 << 9,
	SKB_GSO_UDP_TUNNEL = 1 << 10,
	SKB_GSO_UDP_TUNNEL_CSUM = 1 << 11,
	SKB_GSO_PARTIAL = 1 << 12,
	SKB_GSO_TUNNEL_REMCSUM = 1 << 13,
	SKB_GSO_SCTP = 1 << 14,
	SKB_GSO_ESP = 1 << 15,
	SKB_GSO_UDP = 1 << 16,
	SKB_GSO_UDP_L4 = 1 << 17,
	SKB_GSO_FRAGLIST = 1 << 18,
};
// The largest value of the 16-bit gso_size, so it can't be used as an ordinary segment size.
#define GSO_BY_FRAGS 0xFFFF

#define SKB_DATAREF_SHIFT 16
// Splits dataref into two 16-bit counts: the low half counts all references to the data area, the
// high half those that have given up the header bytes. 0x00010002 means two references, one of
// them to the payload alone.
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

/* Allocation flags of __alloc_skb. */
#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX 0x02
#define SKB_ALLOC_NAPI 0x04

// A tag kept in bit 0 of _skb_refdst, next to the route's address. It works because a route record
// is aligned, which leaves that bit clear in its address.
#define SKB_DST_NOREF 1UL
#define SKB_DST_PTRMASK ~(SKB_DST_NOREF)

// A fragment is a page, a length and an offset. Use the skb_frag_ helpers below to reach them, so
// that callers don't depend on the bio_vec field names.
typedef struct bio_vec skb_frag_t;

struct skb_shared_hwtstamps {
	ktime_t hwtstamp;
};

// Lives at head + end, inside the data allocation and not in the header. Clones therefore see the
// same copy, and a change made through one of them shows in the others; a writer must first make
// sure that the data is its own.
struct skb_shared_info {
	__u8 __unused;
	__u8 meta_len;
	__u8 nr_frags;
	__u8 tx_flags;
	unsigned short gso_size;
	unsigned short gso_segs;
	// Further packets whose bytes continue this one, linked through their next pointers and ended
	// by null.
	struct sk_buff *frag_list;
	struct skb_shared_hwtstamps hwtstamps;
	unsigned int gso_type;
	u32 tskey;
	// Two counts packed in one atomic; read it through SKB_DATAREF_MASK and SKB_DATAREF_SHIFT, not
	// as a plain number.
	atomic_t dataref;
	// With SKBTX_DEV_ZEROCOPY set, holds the ubuf_info of the send, unless bit 0 is set, in which
	// case skb_zcopy_ubuf does not treat the value as a pointer.
	void *destructor_arg;
	// These 24 bytes fill offsets 48 to 71 and keep frags at its asserted offset 72.
	u64 vendor_data[3];
	// The first nr_frags entries are in use. Their bytes follow the linear data in order, ahead of
	// those in frag_list.
	skb_frag_t frags[MAX_SKB_FRAGS];
};

// Its linear bytes run from data to head + tail, with headroom before them and tailroom up to head
// + end. The fields keep head <= data <= head + tail <= head + end, and len counts the linear
// bytes plus data_len.
struct sk_buff {
	// The link forms share storage, so a packet can sit in one queue, tree or list at a time, and
	// linking it into another destroys the first link.
	union {
		struct {
			struct sk_buff *next;
			struct sk_buff *prev;
			union {
				struct net_device *dev;
				unsigned long dev_scratch;
			};
		};
		struct rb_node rbnode;
		struct list_head list;
	};
	union {
		struct sock *sk;
		int ip_defrag_offset;
	};
	union {
		ktime_t tstamp;
		u64 skb_mstamp_ns;
	};
	// Scratch space for whichever layer holds the packet at the moment; its contents don't survive
	// a handover to a layer that uses it differently. Segmentation takes the bytes from 32 on, and
	// a notification packet keeps a whole ubuf_info here.
	char cb[48] __attribute__((aligned(8)));
	union {
		struct {
			// A route address with SKB_DST_NOREF in bit 0. Go through skb_dst, since the raw word
			// may not be a usable pointer.
			unsigned long _skb_refdst;
			void (*destructor)(struct sk_buff *skb);
		};
		// Overlays the route word and the destructor, so neither may be read while the packet is
		// linked through this anchor.
		struct list_head tcp_tsorted_anchor;
	};
	unsigned long _nfct;
	// len is the whole packet and data_len the part outside the linear area. With len 1500 and
	// data_len 1400, 100 bytes can be read directly at data.
	unsigned int len, data_len;
	__u16 mac_len, hdr_len;
	__u16 queue_mapping;
	// cloned says only that the data may be shared; dataref decides whether it still is. nohdr
	// records that this reference gave up the header bytes.
	__u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, pfmemalloc : 1;
	// One bit per skb_ext_id. The extensions pointer is to be followed only when the wanted bit is
	// set here.
	__u8 active_extensions;

	/* The header block: copied as one piece when a header is duplicated. */
	__u32 headers_start[0];
	__u8 pkt_type : 3, ignore_df : 1, nf_trace : 1, ip_summed : 2, ooo_okay : 1;
	__u8 l4_hash : 1, sw_hash : 1, wifi_acked_valid : 1, wifi_acked : 1, no_fcs : 1, encapsulation : 1,
		encap_hdr_csum : 1, csum_valid : 1;
	__u8 vlan_present : 1, csum_complete_sw : 1, csum_level : 2, csum_not_inet : 1, dst_pending_confirm : 1,
		ndisc_nodetype : 2;
	__u8 ipvs_property : 1, inner_protocol_type : 1, remcsum_offload : 1, tc_skip_classify : 1,
		tc_at_ingress : 1;
	__u16 tc_index;
	// ip_summed selects the member: CHECKSUM_COMPLETE uses csum as a sum over the data,
	// CHECKSUM_PARTIAL uses the start and offset pair. Changing the state without rewriting the
	// union leaves the other form's bits to be misread.
	union {
		__wsum csum;
		struct {
			// Counted from head, not from data, so it stays right when data is pushed or pulled.
			__u16 csum_start;
			__u16 csum_offset;
		};
	};
	__u32 priority;
	int skb_iif;
	__u32 hash;
	__be16 vlan_proto;
	__u16 vlan_tci;
	union {
		unsigned int napi_id;
		unsigned int sender_cpu;
	};
	__u32 secmark;
	union {
		__u32 mark;
		__u32 reserved_tailroom;
	};
	union {
		__be16 inner_protocol;
		__u8 inner_ipproto;
	};
	__u16 inner_transport_header;
	__u16 inner_network_header;
	__u16 inner_mac_header;
	__be16 protocol;
	// This and the other header positions are 16-bit offsets from head, which a move of the buffer
	// leaves valid as long as the headroom is unchanged. All ones means not set in the two fields
	// that have a test for it.
	__u16 transport_header;
	__u16 network_header;
	__u16 mac_header;
	// A zero-length mark: a field placed between the two marks is copied with the block, one
	// placed after it needs its own copy.
	__u32 headers_end[0];

	/* Reserved word 1: bit 0 is scm_io_uring, copied with the header. */
	u64 reserved_word1;
	// Holds its place so that tail stays at offset 200: the header block ends at 184 and two
	// 8-byte words follow.
	u64 reserved_word2;

	// An offset from head, like end; add head before using it as an address.
	unsigned int tail;
	unsigned int end;
	unsigned char *head, *data;
	// The memory charged for the packet, bookkeeping included, and thus larger than len;
	// SKB_TRUESIZE shows the sum for a linear buffer.
	unsigned int truesize;
	// Counts holders of this header. Holders of the data are counted apart, in dataref, so a
	// header with one user may still point at shared bytes.
	refcount_t users;
	struct skb_ext *extensions;
};

static_assert(sizeof(skb_frag_t) == 16, "fragment descriptor");
// 72 + 17 * 16 = 344. The layout checks stop the build when an added, removed or reordered field
// would shift what outside modules read.
static_assert(sizeof(struct skb_shared_info) == 344, "shared info layout");
static_assert(__builtin_offsetof(struct skb_shared_info, frag_list) == 8, "shared info layout");
static_assert(__builtin_offsetof(struct skb_shared_info, gso_type) == 24, "shared info layout");
static_assert(__builtin_offsetof(struct skb_shared_info, dataref) == 32, "shared info layout");
static_assert(__builtin_offsetof(struct skb_shared_info, destructor_arg) == 40, "shared info layout");
static_assert(__builtin_offsetof(struct skb_shared_info, frags) == 72, "shared info layout");
static_assert(sizeof(struct sk_buff) == 240, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, sk) == 24, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, cb) == 40, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, _skb_refdst) == 88, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, _nfct) == 104, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, len) == 112, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, queue_mapping) == 124, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, active_extensions) == 127, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, headers_start) == 128, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, tc_index) == 132, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, csum) == 136, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, vlan_proto) == 152, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, protocol) == 176, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, mac_header) == 182, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, headers_end) == 184, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, tail) == 200, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, head) == 208, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, truesize) == 224, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, users) == 228, "header layout");
static_assert(__builtin_offsetof(struct sk_buff, extensions) == 232, "header layout");

// Gives 384 for the 344-byte record; the space is taken from the end of a data area.
#define SKB_SHINFO_SIZE SKB_DATA_ALIGN(sizeof(struct skb_shared_info))
// The bytes left for packet data in a buffer of x bytes: 2048 leaves 2048 - 384 = 1664.
#define SKB_WITH_OVERHEAD(x) ((x) - SKB_SHINFO_SIZE)
// Adds the header, 240 rounded to 256, and the 384 of shared info, so x bytes of data count as x +
// 640.
#define SKB_TRUESIZE(x) ((x) + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + SKB_SHINFO_SIZE)
// The largest data area that fits 2^order pages after x bytes are set aside. With 4096-byte pages,
// order 0 and x = 64, that is 4096 - 64 - 384 = 3648.
#define SKB_MAX_ORDER(x, order) SKB_WITH_OVERHEAD((PAGE_SIZE << (order)) - (x))
#define SKB_MAX_HEAD(x) (SKB_MAX_ORDER((x), 0))
// With 4096-byte pages, order 2 gives 16384 - 384 = 16000 bytes.
#define SKB_MAX_ALLOC (SKB_MAX_ORDER(0, 2))

// Two headers in one object, so a clone can use the second without another allocation. Neither
// half can be freed alone: fclone_ref keeps the object until both are finished with.
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	refcount_t fclone_ref;
};

// next and prev must come first and in the order sk_buff has them. The queue code casts the head
// to a sk_buff and uses it as the end mark of a circular list, touching just those two fields.
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	__u32 qlen;
	spinlock_t lock;
};

/* The reserve-access sockets: none exist before the socket layer can mark one. */
static inline bool sk_memalloc_socks(void) { return false; }

__BEGIN_DECLS
extern struct kmem_cache *skbuff_head_cache;
extern struct kmem_cache *skbuff_fclone_cache;
extern struct kmem_cache *skbuff_ext_cache;

void skb_init(void);

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
struct sk_buff *alloc_skb_for_msg(struct sk_buff *first);
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb_around(struct sk_buff *skb, void *data, unsigned int frag_size);
void *netdev_alloc_frag(unsigned int fragsz);
void *napi_alloc_frag(unsigned int fragsz);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask);
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp_mask);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
				     int *errcode, gfp_t gfp_mask);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void __consume_stateless_skb(struct sk_buff *skb);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void napi_consume_skb(struct sk_buff *skb, int budget);
void __kfree_skb_defer(struct sk_buff *skb);
void __kfree_skb_flush(void);
void skb_release_head_state(struct sk_buff *skb);
void skb_free_head(struct sk_buff *skb);

/* Linear data, cloning, copying, head expansion. */
void *skb_put(struct sk_buff *skb, unsigned int len);
void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
void skb_over_panic(struct sk_buff *skb, unsigned int len, void *addr);
void skb_under_panic(struct sk_buff *skb, unsigned int len, void *addr);
int __skb_pad(struct sk_buff *skb, int pad, bool free_on_error);
void skb_headers_offset_update(struct sk_buff *skb, int off);
void skb_copy_header(struct sk_buff *n, const struct sk_buff *old);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t priority);
int skb_ensure_writable(struct sk_buff *skb, int write_len);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void skb_dump(const char *level, const struct sk_buff *skb, bool full_pkt);

/* Paged data. */
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
void *__pskb_pull_tail(struct sk_buff *skb, int delta);
void skb_condense(struct sk_buff *skb);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size);
struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp);

/* Queues. */
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
unsigned int skb_rbtree_purge(struct rb_root *root);
__END_DECLS

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	// Flags 0 ask for a plain header, and node -1 states no preference for a memory node.
	return __alloc_skb(size, priority, 0, -1);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	// GFP_ATOMIC lets this run where sleeping is forbidden, at the price of failing more readily;
	// callers must handle null.
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int length) { return netdev_alloc_skb(nullptr, length); }
static inline struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int length)
{
	return __napi_alloc_skb(napi, length, GFP_ATOMIC);
}

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->head + skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return skb->end; }
static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	// The record starts where the linear area ends, so a write past end lands in the shared info.
	return (struct skb_shared_info *)skb_end_pointer(skb);
}
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->head + skb->tail; }
// Makes the linear area empty by putting the tail at data; len is left alone and must be set
// separately.
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = (unsigned int)(skb->data - skb->head); }
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset)
{
	skb_reset_tail_pointer(skb);
	// Relative to data, not head: with 64 bytes of headroom and offset 20, tail becomes 84.
	skb->tail += offset;
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb)
{
	// A packet with paged data reports no tailroom, whatever space lies behind tail. Bytes added
	// there would fall between the linear and the paged part, in the middle of the packet.
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	// Turns tailroom into headroom by moving both marks, which is right only while the buffer is
	// empty: existing bytes are not moved along. len stays unchanged.
	skb->data += len;
	skb->tail += len;
}
static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	refcount_inc(&skb->users);
	return skb;
}
// Looks at the header's count alone; use skb_cloned to learn whether the data is shared.
static inline bool skb_shared(const struct sk_buff *skb) { return refcount_read(&skb->users) != 1; }
static inline bool skb_unref(struct sk_buff *skb)
{
	if (!skb)
		return false;
	// A sole holder skips the atomic decrement and leaves the count at 1, since nobody else can
	// change it. The read barrier orders its later accesses after the count was seen, in place of
	// the ordering that the atomic operation gives. True means that the caller must now free the
	// packet.
	if (refcount_read(&skb->users) == 1)
		smp_rmb();
	else if (!refcount_dec_and_test(&skb->users))
		return false;
	return true;
}
static inline bool skb_cloned(const struct sk_buff *skb)
{
	// The flag is tested first because it spares a look at the shared info. It can stay set after
	// the other clones are gone, so the low half of dataref has the last word: 2 is shared, 1 is
	// not.
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	if (!skb->cloned)
		return false;
	int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	// Subtracts the payload-only references from the total to find who may still use the header
	// bytes. For 0x00010002 this is 2 - 1 = 1, so the one remaining holder may write the headers
	// although the payload is shared.
	dataref = (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT);
	return dataref != 1;
}
static inline void __skb_header_release(struct sk_buff *skb)
{
	skb->nohdr = 1;
	// Stores 0x00010001: one reference, which is also payload-only. The plain store overwrites any
	// other count, so this is for data that has no clones yet. A clone taken afterwards raises the
	// low half to 2 and may then edit the headers.
	atomic_set(&skb_shinfo(skb)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
}
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
	// Gives the packet its own data area if clones share the old one. Expansion by zero on both
	// sides is used for its copying; a failure comes back as a negative error.
	if (skb_cloned(skb))
		return pskb_expand_head(skb, 0, 0, pri);
	return 0;
}
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	// Gives the caller a header of its own, though still with shared data. The caller's reference
	// to the old packet is used up whether or not the clone succeeds, so it must go on with the
	// returned pointer and stop if that is null.
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, pri);
		if (nskb)
			consume_skb(skb);
		else
			kfree_skb(skb);
		skb = nskb;
	}
	return skb;
}
static inline int skb_headroom_cloned_check(struct sk_buff *skb) { return skb_header_cloned(skb); }

/* Fragments. */
static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->bv_len; }
// Changes the descriptor alone; len, data_len and truesize of the packet are the caller's to
// adjust.
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->bv_len = size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->bv_len += delta; }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->bv_len -= delta; }
static inline unsigned int skb_frag_off(const skb_frag_t *frag) { return frag->bv_offset; }
static inline void skb_frag_off_set(skb_frag_t *frag, unsigned int off) { frag->bv_offset = off; }
static inline void skb_frag_off_add(skb_frag_t *frag, int delta) { frag->bv_offset += delta; }
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->bv_page; }
static inline void *skb_frag_address(const skb_frag_t *frag)
{
	// Needs a page with a kernel mapping, as page_address supplies the base.
	return (char *)page_address(skb_frag_page(frag)) + skb_frag_off(frag);
}
// Takes a reference on the page, to be matched by an unref. Copying a descriptor into another
// packet needs one, because each packet drops its pages when freed.
static inline void __skb_frag_ref(skb_frag_t *frag) { get_page(skb_frag_page(frag)); }
static inline void skb_frag_ref(struct sk_buff *skb, int f) { __skb_frag_ref(&skb_shinfo(skb)->frags[f]); }
static inline void __skb_frag_unref(skb_frag_t *frag) { put_page(skb_frag_page(frag)); }
static inline void skb_frag_unref(struct sk_buff *skb, int f) { __skb_frag_unref(&skb_shinfo(skb)->frags[f]); }
static inline void __skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	// Fills the slot without taking a page reference or raising nr_frags. The reference the caller
	// holds passes to the packet.
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
	frag->bv_page = page;
	frag->bv_offset = (unsigned int)off;
	frag->bv_len = (unsigned int)size;
	// For a page inside a compound allocation, the reserve mark is looked up on the head page. The
	// descriptor keeps the original page, since its offset counts from there.
	page = compound_head(page);
	if (page_is_pfmemalloc(page))
		skb->pfmemalloc = true;
}
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	__skb_fill_page_desc(skb, i, page, off, size);
	// Declares slots 0 to i in use, so slots must be filled in ascending order: filling slot 1
	// after slot 3 would drop the later two from view. Lengths and truesize are not updated.
	skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}
static inline bool skb_zcopy(const struct sk_buff *skb)
{
	return skb && (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY);
}
static inline bool skb_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
	// Zero-copy fragments are not extended, because their pages are tied to one sender's
	// completion record and new bytes would not belong to it.
	if (skb_zcopy(skb))
		return false;
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];
		// New bytes can join the previous fragment only if they begin exactly where it ends in the
		// same page: offset 256 and size 1000 accept off 1256 and nothing else.
		return page == skb_frag_page(frag) && off == (int)(skb_frag_off(frag) + skb_frag_size(frag));
	}
	return false;
}

// Reads next after the loop body, so the body must not free or relink iter. It visits one level;
// lists inside the listed packets are not entered.
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

/* Header offsets. */
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != (u16)~0U; }
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
	// Compares with 0xFFFF, because offset 0 is a valid position at the very start of the buffer.
	return skb->transport_header != (u16)~0U;
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->transport_header;
}
// Records the current data position. Call it while data points at the link-layer header, before
// pulling it; the distance from head has to fit 16 bits.
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
	skb_reset_mac_header(skb);
	skb->mac_header += offset;
}
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb_reset_network_header(skb);
	skb->network_header += offset;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb_reset_transport_header(skb);
	skb->transport_header += offset;
}
// Relative to data, so it turns negative once the network header has been pulled.
static inline int skb_network_offset(const struct sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_transport_offset(const struct sk_buff *skb)
{
	return (int)(skb_transport_header(skb) - skb->data);
}
static inline int skb_mac_offset(const struct sk_buff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
static inline u32 skb_network_header_len(const struct sk_buff *skb)
{
	// Meaningful only when both offsets are set and the transport header lies behind the network
	// header: 98 - 78 = 20.
	return skb->transport_header - skb->network_header;
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
	// With the link-layer header at 64 and the network header at 78, the length is 14. An unset
	// position yields 0, since subtracting 0xFFFF would give a meaningless length.
	skb->mac_len = skb_mac_header_was_set(skb) ? (u16)(skb->network_header - skb->mac_header) : 0;
}
static inline unsigned char *skb_checksum_start(const struct sk_buff *skb) { return skb->head + skb->csum_start; }
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
	// Converts the offset from head into one from data: start 98 with 64 bytes of headroom gives
	// 34. A negative result means that data has moved past the point where summing starts.
	return skb->csum_start - (int)skb_headroom(skb);
}

/* Linear data without checks, for callers that have checked already. */
static inline void *__skb_put(struct sk_buff *skb, unsigned int len)
{
	// The old tail is taken before it advances, because that is where the caller writes the new
	// bytes. The packet must be linear and have len bytes of tailroom.
	void *tmp = skb_tail_pointer(skb);
	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline void *__skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = __skb_put(skb, len);
	// Clears the new bytes, which otherwise hold whatever the memory contained before.
	memset(tmp, 0, len);
	return tmp;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memset(tmp, 0, len);
	return tmp;
}
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memcpy(tmp, data, len);
	return tmp;
}
static inline void *__skb_push(struct sk_buff *skb, unsigned int len)
{
	// Moves data back into the headroom, which must hold at least len bytes; the returned address
	// is the new start of the packet.
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
static inline void *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	// Traps when the pull reaches into paged data, where data + len would not point at packet
	// bytes. With len 100 and data_len 60, pulling 40 is allowed and pulling 41 stops here.
	BUG_ON(skb->len < skb->data_len);
	return skb->data += len;
}
static inline void __skb_set_length(struct sk_buff *skb, unsigned int len)
{
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
	// Setting tail from a length works for linear packets only; a packet with paged data triggers
	// a warning and is left as it was.
	if (WARN_ON(skb_is_nonlinear(skb)))
		return;
	__skb_set_length(skb, len);
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
	// Paged packets need fragments cut or released, which can fail; the linear case just moves the
	// tail.
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	// Shortens and does not extend: a len at or above the current one succeeds without a change.
	return len < skb->len ? __pskb_trim(skb, len) : 0;
}
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	// Makes the first len bytes readable at data without removing them. With 40 linear bytes and
	// len 54, the last line asks for 14 more to be brought in from the paged part.
	if (len <= skb_headlen(skb))
		return true;
	// Tested before any copying: a packet shorter than the wanted header is refused, unchanged.
	if (len > skb->len)
		return false;
	// Pulling may replace the data area, so pointers into the packet taken before the call must be
	// computed again.
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline void *__pskb_pull(struct sk_buff *skb, unsigned int len)
{
	// Brings in just the missing bytes first. On failure it returns before len and data are
	// changed.
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
		return nullptr;
	skb->len -= len;
	return skb->data += len;
}
static inline void *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	// The length test belongs here because __pskb_pull subtracts len without one.
	return len > skb->len ? nullptr : __pskb_pull(skb, len);
}
static inline int skb_linearize(struct sk_buff *skb)
{
	// Moves all paged bytes into the linear area; a packet that is linear already costs nothing.
	// The null of a failed pull becomes -ENOMEM.
	return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM) : 0;
}
static inline int skb_padto(struct sk_buff *skb, unsigned int len)
{
	unsigned int size = skb->len;
	if (size >= len)
		return 0;
	// A packet of 42 bytes with len 60 asks for 18 bytes of padding. The true argument has the
	// packet freed on failure, so the caller must not touch it after an error.
	return __skb_pad(skb, (int)(len - size), true);
}
static inline int skb_pad(struct sk_buff *skb, int pad) { return __skb_pad(skb, pad, true); }
/* Room in front of the data that this header may write: grown in steps of NET_SKB_PAD. */
static inline int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
	int delta = 0;
	if (headroom > skb_headroom(skb))
		delta = (int)(headroom - skb_headroom(skb));
	// Shared data is copied even when the headroom suffices, and then delta 0 rounds to 0. A
	// shortage of 10 bytes rounds to (10 + 63) & ~63 = 64, so that small later pushes need no
	// further copy.
	if (delta || cloned)
		return pskb_expand_head(skb, (delta + (NET_SKB_PAD - 1)) & ~(NET_SKB_PAD - 1), 0, GFP_ATOMIC);
	return 0;
}
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	// For callers that change any of the data: every clone counts as a reason to copy.
	return __skb_cow(skb, headroom, skb_cloned(skb));
}
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
	// For callers that change only headers: clones that hold just the payload don't force a copy.
	return __skb_cow(skb, headroom, skb_header_cloned(skb));
}
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	// Compares as signed numbers, so an offset beyond the linear part gives a negative remainder
	// and not a huge one. With 60 linear bytes, offset 50 and len 20, 10 bytes remain and the copy
	// is taken.
	if ((int)skb_headlen(skb) - offset >= len)
		return skb->data + offset;
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	// The result may point to the packet or to the caller's buffer, so it is for reading: a write
	// may never reach the packet. The buffer must hold len bytes and outlive the use of the
	// result.
	return buffer;
}
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, (int)skb_headroom(skb), gfp_mask, false);
}

/* Routes carried by a packet. */
struct dst_entry;
static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	// Strips the tag bit, so borrowed and counted routes come back alike. No reference is taken
	// for the caller.
	return (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK);
}
// Hands the caller's reference to the packet. A route stored before is overwritten without being
// released, so drop that one first.
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst) { skb->_skb_refdst = (unsigned long)dst; }
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
	// Marks the route as borrowed, so that no reference is given back for it later. The caller
	// must keep the route alive by other means while the packet carries it.
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}
__BEGIN_DECLS
void skb_dst_drop(struct sk_buff *skb);
__END_DECLS

/* Queue inlines for callers under their own lock. */
static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	// An empty queue points at itself in both directions, so insertion and removal need no special
	// case for the ends.
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	// Use this form when the locked queue functions will be called; the underscored one leaves the
	// lock uninitialised, for queues guarded by something else.
	spin_lock_init(&list->lock);
	__skb_queue_head_init(list);
}
static inline bool skb_queue_empty(const struct sk_buff_head *list) { return list->next == (const struct sk_buff *)list; }
static inline __u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
/* The emptiness test of a reader that holds no lock on the queue. */
static inline bool skb_queue_empty_lockless(const struct sk_buff_head *list)
{
	// The single read pairs with the WRITE_ONCE stores of insertion and removal. The answer may be
	// outdated at once, so take the lock before acting on a packet.
	return READ_ONCE(list->next) == (const struct sk_buff *)list;
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	// Reaching the head itself means empty, which callers see as null. The packet stays queued and
	// no reference is taken, so it is valid only while the lock keeps others from removing it.
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	// The new packet's own links are set before its neighbours point to it. WRITE_ONCE keeps the
	// stores whole for skb_queue_empty_lockless; writers still need to exclude each other.
	WRITE_ONCE(newsk->next, next);
	WRITE_ONCE(newsk->prev, prev);
	WRITE_ONCE(next->prev, newsk);
	WRITE_ONCE(prev->next, newsk);
	list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
	__skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	// Inserting after the head makes the packet first.
	__skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	// Inserting before the head makes it last, as the list is circular.
	__skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	// The packet must be on this very list, or the count of the wrong queue drops.
	list->qlen--;
	struct sk_buff *next = skb->next, *prev = skb->prev;
	// Both neighbours were saved beforehand. Clearing the links shows that the packet is off the
	// queue, and the reference the queue held passes to the caller.
	skb->next = skb->prev = nullptr;
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;
	// Takes packets from the front until none is left. Each loses one reference, so a packet held
	// elsewhere survives.
	while ((skb = __skb_dequeue(list)) != nullptr)
		kfree_skb(skb);
}


/* ---- checksums ---- */

struct skb_checksum_ops {
	// Extends a running sum over one contiguous run of bytes, so that a packet can be summed piece
	// by piece.
	__wsum (*update)(const void *mem, int len, __wsum wsum);
	// Joins the sum of a later block to that of the bytes before it. Position and length are both
	// passed, because some sums depend on the parity of the position and others on the block's
	// length.
	__wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

__BEGIN_DECLS
extern const struct skb_checksum_ops *crc32c_csum_stub;
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);
int pskb_trim_rcsum_slow(struct sk_buff *skb, unsigned int len);
void *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb));
__END_DECLS

/* The complete checksum without (pull) or with (push) len bytes at start, which lie off
 * bytes into the data: bytes at an odd offset count byte-swapped in the sum. */
static inline void __skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len, unsigned int off)
{
	// Keeps a complete sum equal to the bytes that remain, by taking out those pulled. For a
	// partial checksum nothing is subtracted, but once data has passed its starting point the
	// request can no longer be met and the state falls back to none.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_sub(skb->csum, csum_partial(start, (int)len, 0), (int)off);
	else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}
static inline void __skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len, unsigned int off)
{
	// A partial checksum needs no change here, since csum_start counts from head and stays right
	// when data moves back.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_add(skb->csum, csum_partial(start, (int)len, 0), (int)off);
}
static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	__skb_postpull_rcsum(skb, start, len, 0);
}
static inline void skb_postpush_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	__skb_postpush_rcsum(skb, start, len, 0);
}
static inline void *skb_push_rcsum(struct sk_buff *skb, unsigned int len)
{
	skb_push(skb, len);
	// Sums the bytes that already lie in the headroom, so the header must be in place before the
	// call. Writing it afterwards would leave csum wrong.
	skb_postpush_rcsum(skb, skb->data, len);
	return skb->data;
}
static inline int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	// Cutting nothing leaves the sum valid; a real cut goes to the slow path, which has the
	// checksum to deal with as well.
	if (likely(len >= skb->len))
		return 0;
	return pskb_trim_rcsum_slow(skb, len);
}
static inline __sum16 skb_checksum_complete(struct sk_buff *skb)
{
	// Zero means that the checksum is good. A packet already marked as verified is not summed
	// again.
	return skb->ip_summed == CHECKSUM_UNNECESSARY ? 0 : __skb_checksum_complete(skb);
}


/* ---- extensions ---- */

enum skb_ext_id {
	// Each value is both the bit number in active_extensions and the index in skb_ext.offset. The
	// bits live in a single byte, which limits the table to eight kinds.
	SKB_EXT_SEC_PATH,
	SKB_EXT_NUM,
};

// One area for all extensions of a packet, counted because several packets can point at it. Who
// wants to change it must first be its only holder.
struct skb_ext {
	refcount_t refcnt;
	u8 offset[SKB_EXT_NUM]; /* in 8-byte chunks, 0 = absent */
	u8 chunks;		/* used size in 8-byte chunks */
	// Starts at byte 8, so chunk 0 is the area's own header. No extension can begin there, which
	// is what frees offset 0 to mean absent.
	char data[0] __attribute__((aligned(8)));
};
static_assert(__builtin_offsetof(struct skb_ext, data) == 8, "extension area layout");

struct xfrm_state;
#define XFRM_MAX_DEPTH 6
#define XFRM_MAX_OFFLOAD_DEPTH 1

/* The security path: the transform states a packet passed, with their offload record. */
struct sec_path {
	// Number of entries of xvec in use, at most XFRM_MAX_DEPTH.
	int len;
	int olen;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH];
	u64 ovec[3 * XFRM_MAX_OFFLOAD_DEPTH];
};
// Two ints, six pointers and three 8-byte words: 8 + 48 + 24 = 80, a multiple of the 8-byte chunk.
static_assert(sizeof(struct sec_path) == 80, "security path takes 10 chunks");

__BEGIN_DECLS
void *skb_ext_add(struct sk_buff *skb, enum skb_ext_id id);
void __skb_ext_del(struct sk_buff *skb, enum skb_ext_id id);
void __skb_ext_put(struct skb_ext *ext);
void skb_ext_reset(struct sk_buff *skb);
unsigned int skb_ext_total_length(void);
/* The security-path states' references (the transform layer's). */
void xfrm_state_hold(struct xfrm_state *x);
void xfrm_state_put(struct xfrm_state *x);
__END_DECLS

static inline bool skb_ext_exist(const struct sk_buff *skb, enum skb_ext_id id)
{
	return skb->active_extensions & (1 << id);
}
static inline void *skb_ext_find(const struct sk_buff *skb, enum skb_ext_id id)
{
	// The bit is tested before extensions is followed, because the pointer has no meaning for a
	// packet without extensions.
	if (!skb_ext_exist(skb, id))
		return nullptr;
	// Offsets count 8-byte chunks from the start of the area, header included: offset 1 is byte 8,
	// the first byte of data.
	return (char *)skb->extensions + ((unsigned int)skb->extensions->offset[id] << 3);
}
static inline void skb_ext_del(struct sk_buff *skb, enum skb_ext_id id)
{
	// Tests for any extension, not for this one, and so keeps the call away from packets that have
	// none.
	if (skb->active_extensions)
		__skb_ext_del(skb, id);
}

/* ---- VLAN and MPLS ---- */

#define VLAN_HLEN 4
// The 14-byte Ethernet header and the 4-byte tag.
#define VLAN_ETH_HLEN 18
#define MPLS_HLEN 4
// Selects the lowest byte of a label entry, the time to live, once the entry is in host byte
// order.
#define MPLS_LS_TTL_MASK 0x000000FF

__BEGIN_DECLS
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);
int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci);
int skb_vlan_pop(struct sk_buff *skb);
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet);
int skb_mpls_pop(struct sk_buff *skb, __be16 next_proto, int mac_len, bool ethernet);
int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse);
int skb_mpls_dec_ttl(struct sk_buff *skb);
__END_DECLS

static inline bool skb_vlan_tag_present(const struct sk_buff *skb) { return skb->vlan_present; }
static inline bool eth_type_vlan(__be16 ethertype)
{
	// The constants are converted and not the argument, which therefore must be passed in network
	// byte order, as it stands in the packet.
	return ethertype == cpu_to_be16(ETH_P_8021Q) || ethertype == cpu_to_be16(ETH_P_8021AD);
}
static inline bool eth_p_mpls(__be16 eth_type)
{
	return eth_type == cpu_to_be16(ETH_P_MPLS_UC) || eth_type == cpu_to_be16(ETH_P_MPLS_MC);
}
static inline void __vlan_hwaccel_put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	// Keeps the tag beside the packet and leaves the data bytes alone. vlan_present is needed
	// because a tag of 0 is a valid value and could not be told from no tag.
	skb->vlan_proto = vlan_proto;
	skb->vlan_tci = vlan_tci;
	skb->vlan_present = 1;
}

/* Segmentation and GRO merging. The segmentation control block sits at byte 32 of cb, after
 * the protocol's own parameters, and lives while a packet is cut into segments. */
typedef u64 netdev_features_t;

// Takes 16 bytes with padding, so from byte 32 it ends exactly at byte 48, the end of cb. Another
// field needs a smaller offset or a larger cb.
struct skb_gso_cb {
	union {
		int mac_offset;
		int data_offset;
	};
	int encap_level;
	__wsum csum;
	__u16 csum_start;
};
#define SKB_SGO_CB_OFFSET 32
#define SKB_GSO_CB(skb) ((struct skb_gso_cb *)((skb)->cb + SKB_SGO_CB_OFFSET))
static_assert(SKB_SGO_CB_OFFSET + sizeof(struct skb_gso_cb) <= 48, "segmentation block fits cb");

// The outer headers in front of the inner link-layer header, repeated in every segment.
static inline int skb_tnl_header_len(const struct sk_buff *inner_skb)
{
	// The position of the inner link-layer header less the offset recorded when segmentation
	// began: 114 - 64 = 50 bytes of outer headers. Valid only while the control block is in place.
	return (int)(skb_mac_header(inner_skb) - inner_skb->head) - SKB_GSO_CB(inner_skb)->mac_offset;
}
// A segment size other than 0 marks a packet that still has to be cut into segments.
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }
static inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
	// True means that the fragment bytes may change under the reader, so code that needs stable
	// contents must copy them first.
	return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}

__BEGIN_DECLS
struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features);
struct sk_buff *skb_segment_list(struct sk_buff *skb, netdev_features_t features, unsigned int offset);
int skb_gro_receive(struct sk_buff *p, struct sk_buff *skb);
int skb_gro_receive_list(struct sk_buff *p, struct sk_buff *skb);
bool skb_gso_validate_network_len(const struct sk_buff *skb, unsigned int mtu);
bool skb_gso_validate_mac_len(const struct sk_buff *skb, unsigned int len);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
__END_DECLS

/* Zero-copy transmission: the record that tells a sender when the kernel is done with the
 * pages of its buffer. For socket sends it lives in the cb of a small notification packet. */
struct user_struct;
// Records whom the pinned pages are charged to and how many there are, so that the same amount can
// be given back.
struct mmpin {
	struct user_struct *user;
	unsigned int num_pg;
};

// Counted, because one record may serve several packets. Its size is exactly 48 with padding, so
// it fills the cb of a notification packet completely.
struct ubuf_info {
	void (*callback)(struct ubuf_info *uarg, bool zerocopy_success);
	union {
		struct {
			unsigned long desc;
			void *ctx;
		};
		struct {
			// Belongs to the form used for socket sends and shares storage with desc and ctx, so a
			// record uses one form or the other.
			u32 id;
			u16 len;
			u16 zerocopy : 1;
			u32 bytelen;
		};
	};
	refcount_t refcnt;
	struct mmpin mmp;
};
static_assert(sizeof(struct ubuf_info) <= 48, "the record fits a notification packet's cb");

// One record covers at most this many sends and bytes.
#define ZEROCOPY_MAX_SENDS 65534
// 524288 bytes, or 512 KiB.
#define ZEROCOPY_MAX_BYTES (1U << 19)

static inline struct ubuf_info *skb_zcopy_ubuf(const struct sk_buff *skb)
{
	if (!skb_zcopy(skb))
		return nullptr;
	unsigned long v = (unsigned long)skb_shinfo(skb)->destructor_arg;
	// A set low bit marks a value that is not a ubuf_info pointer, and callers then get null, just
	// as for a packet without zero-copy.
	return (v & 1UL) ? nullptr : (struct ubuf_info *)v;
}

static inline void skb_zcopy_set(struct sk_buff *skb, struct ubuf_info *uarg, bool *have_ref)
{
	// Does nothing for a packet that already has a record, which keeps one packet from holding two
	// references.
	if (skb && uarg && !skb_zcopy(skb)) {
		// A caller that holds a spare reference hands it over, and the cleared flag tells it so.
		// Otherwise a new one is taken, so a caller attaching several packets passes the same flag
		// each time and the first packet gets the spare.
		if (have_ref && *have_ref)
			*have_ref = false;
		else
			refcount_inc(&uarg->refcnt);
		// The record is stored before the flag is set, since the flag is what makes readers look
		// at destructor_arg.
		skb_shinfo(skb)->destructor_arg = uarg;
		skb_shinfo(skb)->tx_flags |= SKBTX_ZEROCOPY_FRAG;
	}
}

struct msghdr;
struct iov_iter;
__BEGIN_DECLS
int mm_account_pinned_pages(struct mmpin *mmp, size_t size);
void mm_unaccount_pinned_pages(struct mmpin *mmp);
struct ubuf_info *sock_zerocopy_alloc(struct sock *sk, size_t size);
struct ubuf_info *sock_zerocopy_realloc(struct sock *sk, size_t size, struct ubuf_info *uarg);
void sock_zerocopy_callback(struct ubuf_info *uarg, bool success);
void sock_zerocopy_put(struct ubuf_info *uarg);
void sock_zerocopy_put_abort(struct ubuf_info *uarg, bool have_uref);
int skb_zerocopy_iter_dgram(struct sk_buff *skb, struct msghdr *msg, int len);
int skb_zerocopy_iter_stream(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len,
			     struct ubuf_info *uarg);
int __zerocopy_sg_from_iter(struct sock *sk, struct sk_buff *skb, struct iov_iter *from, size_t length);
int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *from);
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
int skb_zcopy_share(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp_mask);
void skb_zcopy_clear(struct sk_buff *skb, bool zerocopy_success);
int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask);
int skb_orphan_frags_rx(struct sk_buff *skb, gfp_t gfp_mask);
void skb_tx_error(struct sk_buff *skb);
__END_DECLS

#endif
