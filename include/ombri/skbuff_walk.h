/* Reading a packet's bytes in place: a sequential read over the linear part, the fragments
 * and the frag list, a text search over that read, scatterlists of the bytes, and sending
 * them on a socket whose lock the caller holds. */
#ifndef OMBRI_SKBUFF_WALK_H
#define OMBRI_SKBUFF_WALK_H

#include <ombri/skbuff.h>

struct scatterlist;
struct sock;
struct ts_config;

struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	u8 *frag_data;
};
static_assert(sizeof(struct skb_seq_state) == 40, "fits a text search's scratch space");

__BEGIN_DECLS
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
struct pipe_inode_info;
/* Up to tlen bytes from offset into the pipe (whose lock the caller holds), as page
 * references; a head that may change is copied into the socket's page fragment first. */
int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags);
int skb_send_sock_locked(struct sock *sk, struct sk_buff *skb, int offset, int len);
/* Every byte writable in place with tailbits of room after the last: the number of buffers,
 * the last in *trailer, or -ENOMEM. */
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
__END_DECLS

#endif
