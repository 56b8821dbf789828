/* Software TSO for drivers that send a header buffer and data pointers per descriptor:
 * the driver asks for each segment's headers (copied from the packet and patched) and walks
 * the payload in place, partly in the linear area and partly in page fragments. */
#ifndef OMBRI_TSO_H
#define OMBRI_TSO_H

#include <ombri/compiler.h>
#include <ombri/skbuff.h>
#include <ombri/types.h>

/* The per-segment header buffer a driver reserves; the copied link, network and TCP headers
 * must fit in it. */
#define TSO_HEADER_SIZE 128

struct tso_t {
	int next_frag_idx;
	void *data;
	size_t size;
	u16 ip_id;
	bool ipv6;
	u32 tcp_seq;
};

__BEGIN_DECLS
/* Descriptors a driver may need: a header and a data pointer per segment, one per fragment. */
int tso_count_descs(const struct sk_buff *skb);
/* Sets `tso` up for `skb` and returns the length of its headers: above TSO_HEADER_SIZE the
 * driver must segment in software, since tso_build_hdr will not write them. */
int tso_start(struct sk_buff *skb, struct tso_t *tso);
/* Writes the headers of the next segment, carrying `size` payload bytes, into `hdr`. */
void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last);
/* Accounts `size` payload bytes as sent. */
void tso_build_data(const struct sk_buff *skb, struct tso_t *tso, int size);
__END_DECLS

#endif
