/* Host tests of trace event layouts: each field's type text, offset, size and signedness as
 * the event's "format" file shows them. */
#ifndef NET_CORE_TESTS_TRACE_FORMATS_H
#define NET_CORE_TESTS_TRACE_FORMATS_H

#include <gtest/gtest.h>

#include <ombri/inet_sock.h>
#include <ombri/net_namespace.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <uapi/ombri/in.h>

namespace trace_formats {

// The internet sockets the events print: IPv4 10.0.0.1:5000 -> 10.0.0.2:80 and IPv6
// fe80::1:5001 -> fe80::2:443.
inline void inet_socks(struct sock *v4, struct sock *v6)
{
	// Addresses and ports are stored in network byte order, so 0x0a000001 goes through cpu_to_be32
	// to become the bytes 10, 0, 0, 1.
	v4->__sk_common.skc_net = &init_net;
	v4->sk_family = AF_INET;
	v4->sk_protocol = IPPROTO_TCP;
	inet_sk(v4)->inet_saddr = cpu_to_be32(0x0a000001);
	inet_sk(v4)->inet_sport = cpu_to_be16(5000);
	v4->sk_daddr = cpu_to_be32(0x0a000002);
	v4->sk_dport = cpu_to_be16(80);
	v6->__sk_common.skc_net = &init_net;
	v6->sk_family = AF_INET6;
	v6->sk_protocol = IPPROTO_TCP;
	inet_sk(v6)->inet_sport = cpu_to_be16(5001);
	v6->sk_dport = cpu_to_be16(443);
	// Just the nonzero bytes of the two IPv6 addresses are written, so the sockets must arrive
	// zeroed for these to read as fe80::1 and fe80::2.
	v6->__sk_common.skc_v6_rcv_saddr[0] = 0xfe;
	v6->__sk_common.skc_v6_rcv_saddr[1] = 0x80;
	v6->__sk_common.skc_v6_rcv_saddr[15] = 1;
	v6->__sk_common.skc_v6_daddr[0] = 0xfe;
	v6->__sk_common.skc_v6_daddr[1] = 0x80;
	v6->__sk_common.skc_v6_daddr[15] = 2;
}

struct field_row {
	struct trace_event_call *call;
	const char *name, *type;
	int offset, size, is_signed;
};

// Each of the two steps runs if its result is not there yet, a zero event type or an empty field
// list, so several rows may name the same event.
inline void ready(struct trace_event_call *call)
{
	if (!call->event.type)
		ASSERT_EQ(trace_event_raw_init(call), 0);
	if (list_empty(trace_get_fields(call)))
		ASSERT_EQ(call->class_->define_fields(call), 0);
}

template <size_t N> void expect_fields(const field_row (&rows)[N])
{
	for (const auto &f : rows) {
		ready(f.call);
		struct ftrace_event_field *field = event_field_find(f.call, f.name);
		// A missing field ends the check here, before it is dereferenced; the EXPECT lines below
		// let the remaining mismatches of a row be reported together.
		ASSERT_NE(field, nullptr) << f.call->name << " " << f.name;
		EXPECT_STREQ(field->type, f.type) << f.call->name << " " << f.name;
		EXPECT_EQ(field->offset, f.offset) << f.call->name << " " << f.name;
		EXPECT_EQ(field->size, f.size) << f.call->name << " " << f.name;
		EXPECT_EQ(field->is_signed, f.is_signed) << f.call->name << " " << f.name;
	}
}

} // namespace trace_formats

#endif
