// A packet's bytes where they lie: read in order across the linear part, the fragments and
// the frag list, searched for a pattern, described by a scatterlist, spliced into a pipe or
// sent on a locked socket, without first copying them into a flat buffer; and a packet
// made writable in place for ciphers that work on it there.
#include <ombri/export.h>
#include <ombri/net.h>
#include <ombri/preempt.h>
#include <ombri/scatterlist.h>
#include <ombri/skbuff_walk.h>
#include <ombri/sock.h>
#include <ombri/splice.h>
#include <ombri/textsearch.h>

/* ---- sequential reads ---- */

namespace {

// A fragment page is reached through its direct mapping; the reader does not sleep while it
// holds one, as it would have to with a temporary mapping.
u8 *seq_map(struct page *page)
{
	preempt_disable();
	return (u8 *)page_address(page);
}

void seq_unmap(struct skb_seq_state *st)
{
	if (st->frag_data) {
		st->frag_data = nullptr;
		preempt_enable();
	}
}

} // namespace

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = nullptr;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int block_limit, abs_offset = consumed + st->lower_offset;
	if (unlikely(abs_offset >= st->upper_offset)) {
		seq_unmap(st);
		return 0;
	}
next_skb:
	block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
	if (abs_offset < block_limit && !st->frag_data) {
		*data = st->cur_skb->data + (abs_offset - st->stepped_offset);
		return block_limit - abs_offset;
	}
	if (st->frag_idx == 0 && !st->frag_data)
		st->stepped_offset += skb_headlen(st->cur_skb);
	while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
		skb_frag_t *frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
		block_limit = skb_frag_size(frag) + st->stepped_offset;
		if (abs_offset < block_limit) {
			if (!st->frag_data)
				st->frag_data = seq_map(skb_frag_page(frag));
			*data = st->frag_data + skb_frag_off(frag) + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		seq_unmap(st);
		st->frag_idx++;
		st->stepped_offset += skb_frag_size(frag);
	}
	seq_unmap(st);
	if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
		st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
		st->frag_idx = 0;
		goto next_skb;
	} else if (st->cur_skb->next) {
		st->cur_skb = st->cur_skb->next;
		st->frag_idx = 0;
		goto next_skb;
	}
	return 0;
}
EXPORT_SYMBOL(skb_seq_read);

void skb_abort_seq_read(struct skb_seq_state *st) { seq_unmap(st); }
EXPORT_SYMBOL(skb_abort_seq_read);

/* ---- text search ---- */

namespace {

struct skb_seq_state *ts_skb_cb(struct ts_state *state) { return (struct skb_seq_state *)state->cb; }

unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *conf,
				   struct ts_state *state)
{
	return skb_seq_read(offset, text, ts_skb_cb(state));
}

void skb_ts_finish(struct ts_config *conf, struct ts_state *state) { skb_abort_seq_read(ts_skb_cb(state)); }

} // namespace

unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config)
{
	struct ts_state state;
	static_assert(sizeof(struct skb_seq_state) <= sizeof(state.cb), "the read's state fits the search's");
	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, ts_skb_cb(&state));
	unsigned int ret = textsearch_find(config, &state);
	// Blocks may reach past `to`: a match found starting beyond it is none.
	return ret <= to - from ? ret : UINT_MAX;
}
EXPORT_SYMBOL(skb_find_text);

/* ---- scatterlists ---- */

namespace {

// Frag lists may nest; a chain this deep is refused rather than recursed into.
constexpr unsigned int MAX_SG_RECURSION = 24;

int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len, unsigned int recursion_level)
{
	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	int elt = 0;
	if (unlikely(recursion_level >= MAX_SG_RECURSION))
		return -EMSGSIZE;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		sg_set_buf(sg, skb->data + offset, (unsigned int)copy);
		elt++;
		if ((len -= copy) == 0)
			return elt;
		offset += copy;
	}
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		WARN_ON(start > offset + len);
		int end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			if (unlikely(elt && sg_is_last(&sg[elt - 1])))
				return -EMSGSIZE;
			if (copy > len)
				copy = len;
			sg_set_page(&sg[elt], skb_frag_page(frag), (unsigned int)copy,
				    skb_frag_off(frag) + (unsigned int)(offset - start));
			elt++;
			if (!(len -= copy))
				return elt;
			offset += copy;
		}
		start = end;
	}
	struct sk_buff *frag_iter;
	skb_walk_frags(skb, frag_iter)
	{
		WARN_ON(start > offset + len);
		int end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (unlikely(elt && sg_is_last(&sg[elt - 1])))
				return -EMSGSIZE;
			if (copy > len)
				copy = len;
			int ret = __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy, recursion_level + 1);
			if (unlikely(ret < 0))
				return ret;
			elt += ret;
			if ((len -= copy) == 0)
				return elt;
			offset += copy;
		}
		start = end;
	}
	// The caller asked for more bytes than the packet holds.
	BUG_ON(len);
	return elt;
}

} // namespace

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len, 0);
	if (nsg <= 0)
		return nsg;
	sg_mark_end(&sg[nsg - 1]);
	return nsg;
}
EXPORT_SYMBOL_GPL(skb_to_sgvec);

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len, 0);
}
EXPORT_SYMBOL_GPL(skb_to_sgvec_nomark);

/* ---- splicing into a pipe ---- */

namespace {

void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// A head that may change under the pipe's reader (not a page fragment of its own, or
// shared with a clone) is copied into the socket's page fragment first.
bool skb_head_is_locked(const struct sk_buff *skb) { return !skb->head_frag || skb_cloned(skb); }

struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
	struct page_frag *pfrag = &sk->sk_frag;
	if (!sk_page_frag_refill(sk, pfrag))
		return nullptr;
	*len = min_t(unsigned int, *len, pfrag->size - pfrag->offset);
	memcpy((u8 *)page_address(pfrag->page) + pfrag->offset, (u8 *)page_address(page) + *offset, *len);
	*offset = pfrag->offset;
	pfrag->offset += *len;
	return pfrag->page;
}

bool spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page, unsigned int offset)
{
	return spd->nr_pages && page == spd->pages[spd->nr_pages - 1] &&
	       spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset;
}

// True when the descriptor is full or no copy of a locked head could be made.
bool spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len, unsigned int offset,
		   bool linear, struct sock *sk)
{
	if (unlikely(spd->nr_pages == MAX_SKB_FRAGS))
		return true;
	if (linear) {
		page = linear_to_page(page, len, &offset, sk);
		if (!page)
			return true;
	}
	if (spd_can_coalesce(spd, page, offset)) {
		spd->partial[spd->nr_pages - 1].len += *len;
		return false;
	}
	get_page(page);
	spd->pages[spd->nr_pages] = page;
	spd->partial[spd->nr_pages].len = *len;
	spd->partial[spd->nr_pages].offset = offset;
	spd->nr_pages++;
	return false;
}

bool splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *off, unsigned int *len,
		    struct splice_pipe_desc *spd, bool linear, struct sock *sk)
{
	if (!*len)
		return true;
	if (*off >= plen) {
		*off -= plen;
		return false;
	}
	poff += *off;
	plen -= *off;
	*off = 0;
	do {
		unsigned int flen = min(*len, plen);
		if (spd_fill_page(spd, page, &flen, poff, linear, sk))
			return true;
		poff += flen;
		plen -= flen;
		*len -= flen;
	} while (*len && plen);
	return false;
}

bool splice_skb(struct sk_buff *skb, unsigned int *offset, unsigned int *len, struct splice_pipe_desc *spd,
		struct sock *sk)
{
	if (splice_segment(virt_to_page(skb->data), (unsigned int)((unsigned long)skb->data & (PAGE_SIZE - 1)),
			   skb_headlen(skb), offset, len, spd, skb_head_is_locked(skb), sk))
		return true;
	for (int seg = 0; seg < skb_shinfo(skb)->nr_frags; seg++) {
		const skb_frag_t *f = &skb_shinfo(skb)->frags[seg];
		if (splice_segment(skb_frag_page(f), skb_frag_off(f), skb_frag_size(f), offset, len, spd, false, sk))
			return true;
	}
	struct sk_buff *iter;
	skb_walk_frags(skb, iter)
	{
		if (*offset >= iter->len) {
			*offset -= iter->len;
			continue;
		}
		if (splice_skb(iter, offset, len, spd, sk))
			return true;
	}
	return false;
}

} // namespace

int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags)
{
	struct partial_page partial[MAX_SKB_FRAGS];
	struct page *pages[MAX_SKB_FRAGS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = MAX_SKB_FRAGS,
		.ops = &nosteal_pipe_buf_ops,
		.spd_release = sock_spd_release,
	};
	splice_skb(skb, &offset, &tlen, &spd, sk);
	if (!spd.nr_pages)
		return 0;
	return (int)splice_to_pipe(pipe, &spd);
}
EXPORT_SYMBOL_GPL(skb_splice_bits);

/* ---- sending on a locked socket ---- */

int skb_send_sock_locked(struct sock *sk, struct sk_buff *skb, int offset, int len)
{
	int orig_len = len;
	struct sk_buff *head = skb;
	unsigned short fragidx;
	int slen, ret = 0;

do_frag_list:
	while (offset < (int)skb_headlen(skb) && len) {
		struct kvec kv;
		struct msghdr msg = {};
		slen = min_t(int, len, (int)skb_headlen(skb) - offset);
		kv.iov_base = skb->data + offset;
		kv.iov_len = (size_t)slen;
		msg.msg_flags = MSG_DONTWAIT;
		ret = kernel_sendmsg_locked(sk, &msg, &kv, 1, (size_t)slen);
		if (ret <= 0)
			goto error;
		offset += ret;
		len -= ret;
	}
	if (!len)
		goto out;
	offset -= (int)skb_headlen(skb);
	for (fragidx = 0; fragidx < skb_shinfo(skb)->nr_frags; fragidx++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[fragidx];
		if (offset < (int)skb_frag_size(frag))
			break;
		offset -= (int)skb_frag_size(frag);
	}
	for (; len && fragidx < skb_shinfo(skb)->nr_frags; fragidx++) {
		skb_frag_t *frag = &skb_shinfo(skb)->frags[fragidx];
		slen = min_t(int, len, (int)skb_frag_size(frag) - offset);
		while (slen) {
			ret = kernel_sendpage_locked(sk, skb_frag_page(frag), (int)skb_frag_off(frag) + offset, (size_t)slen,
						     MSG_DONTWAIT);
			if (ret <= 0)
				goto error;
			len -= ret;
			offset += ret;
			slen -= ret;
		}
		offset = 0;
	}
	if (len) {
		// The frag list's members follow the head; their own members are no deeper level.
		if (skb == head) {
			if (skb_has_frag_list(skb)) {
				skb = skb_shinfo(skb)->frag_list;
				goto do_frag_list;
			}
		} else if (skb->next) {
			skb = skb->next;
			goto do_frag_list;
		}
	}
out:
	return orig_len - len;
error:
	return orig_len == len ? ret : orig_len - len;
}
EXPORT_SYMBOL_GPL(skb_send_sock_locked);

/* ---- writable in place ---- */

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
	// A shared data area or paged bytes: everything of the head buffer into its own head.
	unsigned int pagelen = 0;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		pagelen += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, (int)pagelen))
		return -ENOMEM;
	if (!skb_has_frag_list(skb)) {
		if (skb_tailroom(skb) < tailbits && pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
			return -ENOMEM;
		*trailer = skb;
		return 1;
	}
	int elt = 1;
	bool copyflag = false;
	struct sk_buff *skb1, **skb_p = &skb_shinfo(skb)->frag_list;
	while ((skb1 = *skb_p) != nullptr) {
		int ntail = 0;
		// Once one member is shared, every later one is copied too.
		if (skb_shared(skb1))
			copyflag = true;
		if (skb1->next == nullptr && tailbits &&
		    (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
			ntail = tailbits + 128;
		if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
			struct sk_buff *skb2 = ntail == 0 ? skb_copy(skb1, GFP_ATOMIC)
							  : skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, GFP_ATOMIC);
			if (unlikely(skb2 == nullptr))
				return -ENOMEM;
			if (skb1->sk)
				skb_set_owner_w(skb2, skb1->sk);
			skb2->next = skb1->next;
			*skb_p = skb2;
			kfree_skb(skb1);
			skb1 = skb2;
		}
		elt++;
		*trailer = skb1;
		skb_p = &skb1->next;
	}
	return elt;
}
EXPORT_SYMBOL_GPL(skb_cow_data);
