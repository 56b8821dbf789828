/* The vendor hook where a futex waiter joins its bucket's chain: a probe may insert the
 * node itself and say so through *already_on_hb. No subscriber in the kernel. */
#ifndef TRACE_HOOKS_FUTEX_H
#define TRACE_HOOKS_FUTEX_H

#include <ombri/tracepoint.h>

struct plist_node;
struct plist_head;

DECLARE_TRACE(virelan_vh_alter_futex_plist_add,
	      TP_PROTO(struct plist_node *node, struct plist_head *head, bool *already_on_hb),
	      TP_ARGS(node, head, already_on_hb));

#endif
