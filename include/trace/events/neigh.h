/* Trace events of the neighbour tables, system "neigh": an entry made (or not), an update
 * with the state and address it is given, and the steps of an entry's life (the update's
 * end, the state timer, a send that waited or found the entry dead, the final release).
 * The neighbour tables define them (TRACE_EVENT_CREATE) and fire them. */
#ifndef TRACE_EVENTS_NEIGH_H
#define TRACE_EVENTS_NEIGH_H

#include <ombri/netdevice.h>
#include <ombri/string.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/socket.h>

/* Forward declarations are enough for the prototypes below, which only pass pointers. The
   assignment code dereferences both types, so a file that expands these events into definitions
   needs their full declarations first. */
struct neighbour;
struct neigh_table;

#define TRACE_SYSTEM neigh
#include <ombri/trace_event_define.h>

/* The whole value is compared with each entry, not bit by bit: 0x02 prints "reachable", while 0 or
   a mix of bits such as 0x06 matches nothing and prints as a number. */
#define neigh_state_str(state)                                                                               \
	__print_symbolic(state, {0x01, "incomplete"}, {0x02, "reachable"}, {0x04, "stale"}, {0x08, "delay"},  \
			 {0x10, "probe"}, {0x20, "failed"}, {0x40, "noarp"}, {0x80, "permanent"})

/* The entry's key in both forms the records keep: an IPv4 key as itself and, where asked,
 * as its IPv4-mapped IPv6 form; an IPv6 key in the second only. What a family leaves out is
 * zero, never old ring bytes. */
#define neigh_trace_keys(e, family, key, mapped)                                        \
	do {                                                                           \
		memset((e)->primary_key4, 0, 4);                                       \
		memset((e)->primary_key6, 0, 16);                                      \
		if ((family) == AF_INET) {                                             \
			memcpy((e)->primary_key4, (key), 4);                           \
			if (mapped) {                                                  \
				(e)->primary_key6[10] = 0xff;                          \
				(e)->primary_key6[11] = 0xff;                          \
				memcpy((e)->primary_key6 + 12, (key), 4);              \
			}                                                              \
		} else if ((family) == AF_INET6) {                                     \
			memcpy((e)->primary_key6, (key), 16);                          \
		}                                                                      \
	} while (0)

/* The entry's fields up to its times, which neigh_update and the life-step class share. */
#define neigh_trace_entry(e, n)                                                                 \
	do {                                                                                   \
		(e)->family = (u32)(n)->tbl->family;                                           \
		(e)->lladdr_len = (u8)((n)->dev ? (n)->dev->addr_len : 0);                     \
		memset((e)->lladdr, 0, sizeof((e)->lladdr));                                   \
		memcpy((e)->lladdr, (n)->ha, (e)->lladdr_len);                                 \
		(e)->flags = (n)->flags;                                                       \
		(e)->nud_state = (n)->nud_state;                                               \
		(e)->type = (n)->type;                                                         \
		(e)->dead = (n)->dead;                                                         \
		(e)->refcnt = (int)refcount_read(&(n)->refcnt);                                \
		neigh_trace_keys(e, (n)->tbl->family, (n)->primary_key, true);                 \
		(e)->confirmed = (n)->confirmed;                                               \
		(e)->updated = (n)->updated;                                                   \
		(e)->used = (n)->used;                                                         \
	} while (0)

/* The key comes from pkey and not from the entry, because n may be null when no entry was made; n
   is only tested for null, never dereferenced, and that test becomes created. A null dev is
   recorded as the text "NULL". The key macro is called with mapped false, so an IPv4 key fills
   primary_key4 and leaves primary_key6 all zero, unlike in the update records. entries is the
   table's gc_entries count at the moment the event fires. */
TRACE_EVENT(neigh_create,
	TP_PROTO(struct neigh_table *tbl, struct net_device *dev, const void *pkey, const struct neighbour *n,
		 bool exempt_from_gc),
	TP_ARGS(tbl, dev, pkey, n, exempt_from_gc),
	TP_STRUCT__entry(
		__field(u32, family)
		__string(dev, dev ? dev->name : "NULL")
		__field(int, entries)
		__field(u8, created)
		__field(u8, gc_exempt)
		__array(u8, primary_key4, 4)
		__array(u8, primary_key6, 16)
	),
	TP_fast_assign(
		__entry->family = (u32)tbl->family;
		__assign_str(dev, dev ? dev->name : "NULL");
		__entry->entries = atomic_read(&tbl->gc_entries);
		__entry->created = n != nullptr;
		__entry->gc_exempt = exempt_from_gc;
		neigh_trace_keys(__entry, tbl->family, pkey, false);
	),
	TP_printk("family %d dev %s entries %d primary_key4 %pI4 primary_key6 %pI6c created %d gc_exempt %d",
		  __entry->family, __get_str(dev), __entry->entries, __entry->primary_key4, __entry->primary_key6,
		  __entry->created, __entry->gc_exempt));

/* Puts the entry as it stands when the event fires next to what the caller asks for, so one record
   shows old and new state together. neigh_trace_entry must run before the copy of lladdr, because
   it sets lladdr_len, which bounds that copy. With a 6-byte address, 6 bytes are copied, the other
   26 stay zero and 6 are printed. A null lladdr leaves new_lladdr zero, still printed at the
   device's address length. Without a device the length is 0 and neither address shows any bytes.
   Both arrays hold 32 bytes, which addr_len must not exceed. */
TRACE_EVENT(neigh_update,
	TP_PROTO(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid),
	TP_ARGS(n, lladdr, new_state, flags, nlmsg_pid),
	TP_STRUCT__entry(
		__field(u32, family)
		__string(dev, (n->dev ? n->dev->name : "NULL"))
		__array(u8, lladdr, 32)
		__field(u8, lladdr_len)
		__field(u8, flags)
		__field(u8, nud_state)
		__field(u8, type)
		__field(u8, dead)
		__field(int, refcnt)
		__array(__u8, primary_key4, 4)
		__array(__u8, primary_key6, 16)
		__field(unsigned long, confirmed)
		__field(unsigned long, updated)
		__field(unsigned long, used)
		__array(u8, new_lladdr, 32)
		__field(u8, new_state)
		__field(u32, update_flags)
		__field(u32, pid)
	),
	TP_fast_assign(
		__assign_str(dev, (n->dev ? n->dev->name : "NULL"));
		neigh_trace_entry(__entry, n);
		memset(__entry->new_lladdr, 0, sizeof(__entry->new_lladdr));
		if (lladdr)
			memcpy(__entry->new_lladdr, lladdr, __entry->lladdr_len);
		__entry->new_state = new_state;
		__entry->update_flags = flags;
		__entry->pid = nlmsg_pid;
	),
	TP_printk("family %d dev %s lladdr %s flags %02x nud_state %s type %02x dead %d refcnt %d primary_key4 %pI4 "
		  "primary_key6 %pI6c confirmed %lu updated %lu used %lu new_lladdr %s new_state %s update_flags %02x "
		  "pid %d",
		  __entry->family, __get_str(dev), __print_hex_str(__entry->lladdr, __entry->lladdr_len),
		  __entry->flags, neigh_state_str(__entry->nud_state), __entry->type, __entry->dead, __entry->refcnt,
		  __entry->primary_key4, __entry->primary_key6, __entry->confirmed, __entry->updated, __entry->used,
		  __print_hex_str(__entry->new_lladdr, __entry->lladdr_len), neigh_state_str(__entry->new_state),
		  __entry->update_flags, __entry->pid));

/* The class shares its leading fields and neigh_trace_entry with neigh_update; a field added to
   that macro must be added to both records. The double underscore keeps the class name apart from
   the neigh_update event, as both names go into generated identifiers. err is stored as u32 but
   printed with %d, so -22 is held as 4294967274 and shows as -22 again. */
DECLARE_EVENT_CLASS(neigh__update,
	TP_PROTO(struct neighbour *n, int err),
	TP_ARGS(n, err),
	TP_STRUCT__entry(
		__field(u32, family)
		__string(dev, (n->dev ? n->dev->name : "NULL"))
		__array(u8, lladdr, 32)
		__field(u8, lladdr_len)
		__field(u8, flags)
		__field(u8, nud_state)
		__field(u8, type)
		__field(u8, dead)
		__field(int, refcnt)
		__array(__u8, primary_key4, 4)
		__array(__u8, primary_key6, 16)
		__field(unsigned long, confirmed)
		__field(unsigned long, updated)
		__field(unsigned long, used)
		__field(u32, err)
	),
	TP_fast_assign(
		__assign_str(dev, (n->dev ? n->dev->name : "NULL"));
		neigh_trace_entry(__entry, n);
		__entry->err = (u32)err;
	),
	TP_printk("family %d dev %s lladdr %s flags %02x nud_state %s type %02x dead %d refcnt %d primary_key4 %pI4 "
		  "primary_key6 %pI6c confirmed %lu updated %lu used %lu err %d",
		  __entry->family, __get_str(dev), __print_hex_str(__entry->lladdr, __entry->lladdr_len),
		  __entry->flags, neigh_state_str(__entry->nud_state), __entry->type, __entry->dead, __entry->refcnt,
		  __entry->primary_key4, __entry->primary_key6, __entry->confirmed, __entry->updated, __entry->used,
		  __entry->err));

/* This event and the four after it add nothing to the class but a name, so they can be enabled
   separately while sharing one layout and format. The argument names must stay n and err, as the
   class's code uses them. Compared with the neigh_update record before it, this one shows which of
   the requested values the entry really took. */
DEFINE_EVENT(neigh__update, neigh_update_done, TP_PROTO(struct neighbour *n, int err), TP_ARGS(n, err));
/* nud_state is whatever the entry holds at the point of the call, so where the timer code fires
   this decides which state is seen. */
DEFINE_EVENT(neigh__update, neigh_timer_handler, TP_PROTO(struct neighbour *n, int err), TP_ARGS(n, err));
DEFINE_EVENT(neigh__update, neigh_event_send_done, TP_PROTO(struct neighbour *n, int err), TP_ARGS(n, err));
/* Kept apart from neigh_event_send_done so that sends to a dead entry can be traced alone. */
DEFINE_EVENT(neigh__update, neigh_event_send_dead, TP_PROTO(struct neighbour *n, int err), TP_ARGS(n, err));
/* The record holds copies of the entry's fields and no pointer to it, so it can still be printed
   after the entry's memory has been freed. The entry itself must be valid while the event fires. */
DEFINE_EVENT(neigh__update, neigh_cleanup_and_release, TP_PROTO(struct neighbour *n, int err), TP_ARGS(n, err));

#endif
