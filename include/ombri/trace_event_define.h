/* The one way this kernel defines a trace event. From a single definition
 *
 *	#define TRACE_SYSTEM sched
 *	TRACE_EVENT(sched_process_free,
 *		TP_PROTO(struct task_struct *p),
 *		TP_ARGS(p),
 *		TP_STRUCT__entry(
 *			__array(char, comm, TASK_COMM_LEN)
 *			__field(pid_t, pid)
 *			__field(int, prio)
 *		),
 *		TP_fast_assign(
 *			memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
 *			__entry->pid = p->pid;
 *			__entry->prio = p->prio;
 *		),
 *		TP_printk("comm=%s pid=%d prio=%d", __entry->comm, __entry->pid, __entry->prio));
 *
 * in a header of the subsystem, every file that includes the header gets the tracepoint's
 * call site trace_sched_process_free(p). Exactly one source file defines
 * TRACE_EVENT_CREATE before it includes the header; there the same lines also produce
 *  - the record struct trace_event_raw_<class>: the trace_entry header, the fields in order,
 *    then the area that holds dynamic arrays;
 *  - trace_event_define_fields_<class>: one trace_define_field() per field, with the C type
 *    text as written, its offset, size and signedness;
 *  - print_fmt_<class>: the quoted format and its arguments as user space reads them, every
 *    __entry-> written as REC->;
 *  - the class probe trace_event_raw_event_<class>, typed as the tracepoint's probes are,
 *    which reserves the record, fills it with TP_fast_assign and commits it;
 *  - the class's perf probe perf_trace_<class>, of the same type, which builds the same
 *    record in a perf scratch buffer for the perf events and BPF programs of the event;
 *  - the tracepoint itself, the event_class_<class> and event_<event> descriptors, and a
 *    pointer to the event in the "_ftrace_events" section that start-up walks;
 *  - the raw tracepoint: the stub __bpf_trace_<event>, which runs a program on the
 *    arguments as u64 words, and its bpf_raw_event_map in the "__bpf_raw_tp_map" section.
 *
 * Items of TP_STRUCT__entry: __field(type, name), __field_ext(type, name, filter kind),
 * __field_shown(type, name, shown type) (stored as type, described to user space under the
 * type name its tools expect where the kernel's own type of that name differs in size),
 * __array(type, name, length), __dynamic_array(type, name, count), __string(name, source),
 * __bitmask(name, number of bits),
 * and for the core's own records __flex_array(type, name) (a trailing array as long as the
 * record), __member(type, name) (storage without a field description) and
 * __field_desc(type, member, name) (a field inside such a member).
 *
 * Several events with one layout: DECLARE_EVENT_CLASS(class, proto, args, tstruct, assign,
 * print) once, then DEFINE_EVENT(class, event, proto, args) for each. */
#ifndef OMBRI_TRACE_EVENT_DEFINE_H
#define OMBRI_TRACE_EVENT_DEFINE_H

#include <ombri/compiler.h>
#include <ombri/string.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/trace_output.h>
#include <ombri/tracepoint.h>

namespace trace_event_scheme {

// Signedness as user space on this machine reads it: plain char is unsigned in the
// AArch64 ABI, so the host build describes records the way the image does.
template <typename T> struct is_signed { static constexpr int value = __is_signed(T) ? 1 : 0; };
template <> struct is_signed<char> { static constexpr int value = 0; };
template <typename T> struct is_signed<T *> { static constexpr int value = 0; };

// The print format as shown to user space, made at compile time from the stringified
// TP_printk(...): the call's parentheses go, and outside quoted text "__entry->" becomes
// "REC->". The result is never longer than the source.
template <size_t N> struct print_fmt {
	char text[N];

	constexpr print_fmt(const char (&src)[N]) : text{}
	{
		constexpr char head[] = "TP_printk(";
		size_t i = 0, o = 0, end = N - 1;
		bool prefixed = true;
		for (size_t k = 0; k < sizeof(head) - 1; k++)
			if (k >= end || src[k] != head[k])
				prefixed = false;
		if (prefixed) {
			i = sizeof(head) - 1;
			if (end > i && src[end - 1] == ')')
				end--;
		}
		bool quoted = false;
		constexpr char entry[] = "__entry->";
		while (i < end) {
			char c = src[i];
			if (quoted) {
				text[o++] = c;
				i++;
				if (c == '\\' && i < end)
					text[o++] = src[i++];
				else if (c == '"')
					quoted = false;
				continue;
			}
			if (c == '"') {
				quoted = true;
				text[o++] = c;
				i++;
				continue;
			}
			bool at_entry = i + sizeof(entry) - 1 <= end && (i == 0 || !ident(src[i - 1]));
			for (size_t k = 0; at_entry && k < sizeof(entry) - 1; k++)
				if (src[i + k] != entry[k])
					at_entry = false;
			if (at_entry) {
				text[o++] = 'R';
				text[o++] = 'E';
				text[o++] = 'C';
				text[o++] = '-';
				text[o++] = '>';
				i += sizeof(entry) - 1;
				continue;
			}
			text[o++] = c;
			i++;
		}
		text[o] = 0;
	}

	static constexpr bool ident(char c)
	{
		return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
	}
};

// A tracepoint argument as a raw-tracepoint program sees it: one u64 word.
template <typename T> struct is_ptr { static constexpr bool value = false; };
template <typename T> struct is_ptr<T *> { static constexpr bool value = true; };
template <typename T> inline u64 bpf_arg(T v)
{
	if constexpr (is_ptr<T>::value)
		return (u64)(uintptr_t)v;
	else
		return (u64)v;
}

} // namespace trace_event_scheme

/* The arguments of a tracepoint as u64 words, and how many there are (1 to 12). */
#define __TE_NARGS(...) __TE_NARGS_I(__VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define __TE_NARGS_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, n, ...) n
#define __TE_U64(x) trace_event_scheme::bpf_arg(x)
#define __TE_U64_1(a) __TE_U64(a)
#define __TE_U64_2(a, ...) __TE_U64(a), __TE_U64_1(__VA_ARGS__)
#define __TE_U64_3(a, ...) __TE_U64(a), __TE_U64_2(__VA_ARGS__)
#define __TE_U64_4(a, ...) __TE_U64(a), __TE_U64_3(__VA_ARGS__)
#define __TE_U64_5(a, ...) __TE_U64(a), __TE_U64_4(__VA_ARGS__)
#define __TE_U64_6(a, ...) __TE_U64(a), __TE_U64_5(__VA_ARGS__)
#define __TE_U64_7(a, ...) __TE_U64(a), __TE_U64_6(__VA_ARGS__)
#define __TE_U64_8(a, ...) __TE_U64(a), __TE_U64_7(__VA_ARGS__)
#define __TE_U64_9(a, ...) __TE_U64(a), __TE_U64_8(__VA_ARGS__)
#define __TE_U64_10(a, ...) __TE_U64(a), __TE_U64_9(__VA_ARGS__)
#define __TE_U64_11(a, ...) __TE_U64(a), __TE_U64_10(__VA_ARGS__)
#define __TE_U64_12(a, ...) __TE_U64(a), __TE_U64_11(__VA_ARGS__)
#define __TE_U64_ARGS(...) __TE_CAT(__TE_U64_, __TE_NARGS(__VA_ARGS__))(__VA_ARGS__)
#define __TE_BPF_RUN(...) __TE_CAT(bpf_trace_run, __TE_NARGS(__VA_ARGS__))

/* Visiting the items of TP_STRUCT__entry: each item is a parenthesised tuple whose first
 * element names its kind, and a pass applies one macro per kind. */
#define __TE_CAT_I(a, b) a##b
#define __TE_CAT(a, b) __TE_CAT_I(a, b)
#define __TE_KIND(kind, ...) kind
#define __TE_APPLY(pass, kind, ...) __TE_CAT(pass, kind)(__VA_ARGS__)

#define __field(type, item) (_field, type, item)
#define __field_ext(type, item, filter) (_field_ext, type, item, filter)
#define __field_struct(type, item) (_field_struct, type, item)
#define __field_struct_ext(type, item, filter) (_field_struct_ext, type, item, filter)
#define __field_shown(type, item, shown) (_field_shown, type, item, shown)
#define __array(type, item, len) (_array, type, item, len)
#define __dynamic_array(type, item, len) (_dynamic_array, type, item, len)
#define __string(item, src) (_string, item, src)
#define __bitmask(item, nr_bits) (_bitmask, item, nr_bits)
#define __flex_array(type, item) (_flex_array, type, item)
#define __member(type, item) (_member, type, item)
#define __field_desc(type, container, item) (_field_desc, type, container, item)

#define TP_STRUCT__entry(...) __VA_ARGS__
#define TP_fast_assign(...) __VA_ARGS__

/* One visitor per pass, as a ping-pong over the tuple sequence. */
#define __TE_SEQ_members_A(...) __TE_APPLY(__te_member, __VA_ARGS__) __TE_SEQ_members_B
#define __TE_SEQ_members_B(...) __TE_APPLY(__te_member, __VA_ARGS__) __TE_SEQ_members_A
#define __TE_SEQ_members_A_END
#define __TE_SEQ_members_B_END
#define __TE_SEQ_fields_A(...) __TE_APPLY(__te_define, __VA_ARGS__) __TE_SEQ_fields_B
#define __TE_SEQ_fields_B(...) __TE_APPLY(__te_define, __VA_ARGS__) __TE_SEQ_fields_A
#define __TE_SEQ_fields_A_END
#define __TE_SEQ_fields_B_END
#define __TE_SEQ_offsets_A(...) __TE_APPLY(__te_offset, __VA_ARGS__) __TE_SEQ_offsets_B
#define __TE_SEQ_offsets_B(...) __TE_APPLY(__te_offset, __VA_ARGS__) __TE_SEQ_offsets_A
#define __TE_SEQ_offsets_A_END
#define __TE_SEQ_offsets_B_END
#define __TE_SEQ_locators_A(...) __TE_APPLY(__te_locator, __VA_ARGS__) __TE_SEQ_locators_B
#define __TE_SEQ_locators_B(...) __TE_APPLY(__te_locator, __VA_ARGS__) __TE_SEQ_locators_A
#define __TE_SEQ_locators_A_END
#define __TE_SEQ_locators_B_END
#define __TE_SEQ_sizes_A(...) __TE_APPLY(__te_size, __VA_ARGS__) __TE_SEQ_sizes_B
#define __TE_SEQ_sizes_B(...) __TE_APPLY(__te_size, __VA_ARGS__) __TE_SEQ_sizes_A
#define __TE_SEQ_sizes_A_END
#define __TE_SEQ_sizes_B_END
#define __TE_EACH(pass, seq) __TE_CAT(__TE_SEQ_##pass##_A seq, _END)

/* Pass 1: the record's members. */
#define __te_member_field(type, item) type item;
#define __te_member_field_ext(type, item, filter) type item;
#define __te_member_field_struct(type, item) type item;
#define __te_member_field_struct_ext(type, item, filter) type item;
#define __te_member_field_shown(type, item, shown) type item;
#define __te_member_array(type, item, len) type item[len];
#define __te_member_dynamic_array(type, item, len) u32 __data_loc_##item;
#define __te_member_string(item, src) u32 __data_loc_##item;
#define __te_member_bitmask(item, nr_bits) u32 __data_loc_##item;
#define __te_member_flex_array(type, item) type item[];
#define __te_member_member(type, item) type item;
#define __te_member_field_desc(type, container, item)

/* Pass 2: the field descriptions, in order. */
#define __te_define_one(type_text, name_text, member, size, sign, filter) \
	do { \
		int __ret = trace_define_field(__te_call, type_text, name_text, \
					       (int)__builtin_offsetof(__te_rec, member), (int)(size), \
					       sign, filter); \
		if (__ret) \
			return __ret; \
	} while (0);
#define __te_define_field(type, item) \
	__te_define_one(#type, #item, item, sizeof(type), trace_event_scheme::is_signed<type>::value, FILTER_OTHER)
#define __te_define_field_ext(type, item, filter) \
	__te_define_one(#type, #item, item, sizeof(type), trace_event_scheme::is_signed<type>::value, filter)
#define __te_define_field_struct(type, item) __te_define_one(#type, #item, item, sizeof(type), 0, FILTER_OTHER)
#define __te_define_field_struct_ext(type, item, filter) __te_define_one(#type, #item, item, sizeof(type), 0, filter)
#define __te_define_field_shown(type, item, shown) \
	__te_define_one(#shown, #item, item, sizeof(type), trace_event_scheme::is_signed<type>::value, FILTER_OTHER)
#define __te_define_array(type, item, len) \
	static_assert((len) >= 1 && (len) <= 256, "an array field holds 1 to 256 elements"); \
	__te_define_one(#type "[" #len "]", #item, item, sizeof(type[len]), \
			trace_event_scheme::is_signed<type>::value, FILTER_OTHER)
#define __te_define_dynamic_array(type, item, len) \
	__te_define_one("__data_loc " #type "[]", #item, __data_loc_##item, 4, \
			trace_event_scheme::is_signed<type>::value, FILTER_OTHER)
#define __te_define_string(item, src) \
	__te_define_one("__data_loc char[]", #item, __data_loc_##item, 4, 0, FILTER_OTHER)
#define __te_define_bitmask(item, nr_bits) \
	__te_define_one("__data_loc unsigned long[]", #item, __data_loc_##item, 4, 0, FILTER_OTHER)
#define __te_define_flex_array(type, item) \
	__te_define_one(#type "[]", #item, item, 0, trace_event_scheme::is_signed<type>::value, FILTER_OTHER)
#define __te_define_member(type, item)
#define __te_define_field_desc(type, container, item) \
	__te_define_one(#type, #item, container.item, sizeof(type), trace_event_scheme::is_signed<type>::value, \
			FILTER_OTHER)

/* Pass 3: the locators of dynamic arrays, computed before reserving. */
#define __te_offset_field(type, item)
#define __te_offset_field_ext(type, item, filter)
#define __te_offset_field_struct(type, item)
#define __te_offset_field_struct_ext(type, item, filter)
#define __te_offset_field_shown(type, item, shown)
#define __te_offset_array(type, item, len)
#define __te_offset_flex_array(type, item)
#define __te_offset_member(type, item)
#define __te_offset_field_desc(type, container, item)
#define __te_offset_dynamic_array(type, item, len) \
	{ \
		u32 __len = (u32)((len) * sizeof(type)); \
		__data_offsets->item = (u32)(__data_offset + __data_size) | (__len << 16); \
		__data_size += __len; \
	}
#define __te_offset_string(item, src) \
	{ \
		const char *__src = (src); \
		u32 __len = (u32)strlen(__src ? __src : "(null)") + 1; \
		__data_offsets->item = (u32)(__data_offset + __data_size) | (__len << 16); \
		__data_size += __len; \
	}
#define __te_offset_bitmask(item, nr_bits) \
	{ \
		u32 __len = (u32)(((nr_bits) + BITS_PER_LONG - 1) / BITS_PER_LONG * sizeof(unsigned long)); \
		__data_offsets->item = (u32)(__data_offset + __data_size) | (__len << 16); \
		__data_size += __len; \
	}

#define __te_size_field(type, item)
#define __te_size_field_ext(type, item, filter)
#define __te_size_field_struct(type, item)
#define __te_size_field_struct_ext(type, item, filter)
#define __te_size_field_shown(type, item, shown)
#define __te_size_array(type, item, len)
#define __te_size_flex_array(type, item)
#define __te_size_member(type, item)
#define __te_size_field_desc(type, container, item)
#define __te_size_dynamic_array(type, item, len) u32 item;
#define __te_size_string(item, src) u32 item;
#define __te_size_bitmask(item, nr_bits) u32 item;

#define __te_locator_field(type, item)
#define __te_locator_field_ext(type, item, filter)
#define __te_locator_field_struct(type, item)
#define __te_locator_field_struct_ext(type, item, filter)
#define __te_locator_field_shown(type, item, shown)
#define __te_locator_array(type, item, len)
#define __te_locator_flex_array(type, item)
#define __te_locator_member(type, item)
#define __te_locator_field_desc(type, container, item)
#define __te_locator_dynamic_array(type, item, len) __entry->__data_loc_##item = __data_offsets.item;
#define __te_locator_string(item, src) __entry->__data_loc_##item = __data_offsets.item;
#define __te_locator_bitmask(item, nr_bits) __entry->__data_loc_##item = __data_offsets.item;

/* Helpers of TP_fast_assign. */
#define __get_dynamic_array(item) ((void *)((char *)__entry + (__entry->__data_loc_##item & 0xffff)))
#define __get_dynamic_array_len(item) ((__entry->__data_loc_##item >> 16) & 0xffff)
#define __get_str(item) ((char *)__get_dynamic_array(item))
#define __assign_str(dst, src) \
	memcpy(__get_str(dst), (src) ? (const char *)(src) : "(null)", __get_dynamic_array_len(dst))
#define __get_bitmask(item) \
	trace_print_bitmask_seq(p, __get_dynamic_array(item), __get_dynamic_array_len(item))
#define __assign_bitmask(dst, src, nr_bits) \
	memcpy(__get_dynamic_array(dst), (src), __get_dynamic_array_len(dst))

/* Helpers of TP_printk: each writes into the reader's scratch buffer and gives back the text
 * for a "%s" of the format. */
#define __print_flags(flag, delim, ...) \
	({ \
		static const struct trace_print_flags __flags[] = { __VA_ARGS__, { (unsigned long)-1, NULL } }; \
		trace_print_flags_seq(p, delim, (unsigned long)(flag), __flags); \
	})
#define __print_symbolic(value, ...) \
	({ \
		static const struct trace_print_flags __symbols[] = { __VA_ARGS__, { (unsigned long)-1, NULL } }; \
		trace_print_symbols_seq(p, (unsigned long)(value), __symbols); \
	})
#define __print_hex(buf, buf_len) trace_print_hex_seq(p, (const unsigned char *)(buf), buf_len, false)
#define __print_hex_str(buf, buf_len) trace_print_hex_seq(p, (const unsigned char *)(buf), buf_len, true)
#define __print_array(array, count, el_size) trace_print_array_seq(p, array, count, el_size)

/* TP_printk(...) as the arguments of the output routine's trace_seq_printf. */
#define __te_out_TP_printk(fmt, ...) fmt "\n" __VA_OPT__(,) __VA_ARGS__

/* The record layout and its descriptions: shared by trace events and the core's records. */
#define __TE_RECORD_STRUCT(cls, tstruct, tail) \
	struct trace_event_raw_##cls { \
		struct trace_entry ent; \
		__TE_EACH(members, tstruct) \
		tail \
	}; \
	/* Records are 4-byte aligned in the ring buffer, whatever their fields need. */ \
	typedef struct trace_event_raw_##cls __attribute__((aligned(4))) trace_event_rec_##cls;
#define __TE_RECORD(cls, tstruct, print_text, tail) \
	__TE_RECORD_STRUCT(cls, PARAMS(tstruct), tail) \
	static int trace_event_define_fields_##cls(struct trace_event_call *__te_call) \
	{ \
		typedef struct trace_event_raw_##cls __te_rec; \
		__TE_EACH(fields, tstruct) \
		return 0; \
	} \
	static constinit trace_event_scheme::print_fmt<sizeof(print_text)> print_fmt_##cls{ print_text };

#ifdef TRACE_EVENT_CREATE

/* The system's name, one object for the classes and the constants of the file: the trace
 * core matches constants to events by this pointer. */
static __maybe_unused const char __te_system_name[] = __stringify(TRACE_SYSTEM);

#define __TE_DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print, print_text) \
	__TE_RECORD(call, PARAMS(tstruct), print_text, char __data[];) \
	struct trace_event_data_offsets_##call { \
		u32 __te_none; \
		__TE_EACH(sizes, PARAMS(tstruct)) \
	}; \
	static inline int trace_event_get_offsets_##call(struct trace_event_data_offsets_##call *__data_offsets, proto) \
	{ \
		int __data_size = 0; \
		__maybe_unused const int __data_offset = (int)sizeof(struct trace_event_raw_##call); \
		__TE_EACH(offsets, PARAMS(tstruct)) \
		return __data_size; \
	} \
	__BEGIN_DECLS \
	void trace_event_raw_event_##call(void *__data, proto) \
	{ \
		struct trace_event_file *trace_file = (struct trace_event_file *)__data; \
		struct trace_event_data_offsets_##call __data_offsets; \
		struct trace_event_buffer fbuffer; \
		if (trace_trigger_soft_disabled(trace_file)) \
			return; \
		int __data_size = trace_event_get_offsets_##call(&__data_offsets, args); \
		unsigned long __len = sizeof(struct trace_event_raw_##call) + (unsigned long)__data_size; \
		trace_event_rec_##call *__entry = \
			(trace_event_rec_##call *)trace_event_buffer_reserve(&fbuffer, trace_file, __len); \
		if (!__entry) \
			return; \
		__TE_EACH(locators, PARAMS(tstruct)) \
		{ assign } \
		trace_event_buffer_commit(&fbuffer, __len); \
	} \
	/* The perf probe: the same record, built in this CPU's scratch buffer of the current \
	 * nesting level and handed to the perf events listening here (and the event's BPF \
	 * programs). The size leaves the record and perf's u32 size word 8-byte aligned. */ \
	void perf_trace_##call(void *__data, proto) \
	{ \
		struct trace_event_call *__event_call = (struct trace_event_call *)__data; \
		struct trace_event_data_offsets_##call __data_offsets; \
		struct pt_regs *__regs; \
		int __rctx; \
		int __data_size = trace_event_get_offsets_##call(&__data_offsets, args); \
		int __entry_size = (int)((sizeof(struct trace_event_raw_##call) + (unsigned long)__data_size + \
					  sizeof(u32) + 7) & ~7UL) - (int)sizeof(u32); \
		struct list_head *__head = perf_trace_event_list(__event_call); \
		if (!READ_ONCE(__event_call->prog_array) && list_empty(__head)) \
			return; \
		trace_event_rec_##call *__entry = \
			(trace_event_rec_##call *)perf_trace_buf_alloc(__entry_size, &__regs, &__rctx); \
		if (!__entry) \
			return; \
		perf_fetch_caller_regs(__regs); \
		__TE_EACH(locators, PARAMS(tstruct)) \
		{ assign } \
		perf_trace_run_bpf_submit(__entry, __entry_size, __rctx, __event_call, 1, __regs, __head, NULL); \
	} \
	struct trace_event_class event_class_##call = { \
		__te_system_name, (void *)trace_event_raw_event_##call, (void *)perf_trace_##call, trace_event_reg, \
		trace_event_define_fields_##call, NULL, LIST_HEAD_INIT(event_class_##call.fields), \
		trace_event_raw_init, \
	}; \
	__END_DECLS \
	/* The record as a line of text: the event's name, then the TP_printk format filled in. */ \
	static enum print_line_t trace_raw_output_##call(struct trace_iterator *iter, int flags, \
							 struct trace_event *trace_event) \
	{ \
		struct trace_seq *s = &iter->seq; \
		__maybe_unused struct trace_seq *p = &iter->tmp_seq; \
		__maybe_unused trace_event_rec_##call *__entry = (trace_event_rec_##call *)iter->ent; \
		int ret = trace_raw_output_prep(iter, trace_event); \
		if (ret != TRACE_TYPE_HANDLED) \
			return (enum print_line_t)ret; \
		trace_seq_printf(s, __te_out_##print); \
		return trace_handle_return(s); \
	} \
	static struct trace_event_functions trace_event_type_funcs_##call = { trace_raw_output_##call, NULL, NULL, NULL };

#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print) \
	__TE_DECLARE_EVENT_CLASS(call, PARAMS(proto), PARAMS(args), PARAMS(tstruct), PARAMS(assign), print, #print)

#define __TE_DEFINE_EVENT(template, call, proto, args, cond, reg, unreg, funcs, fmt) \
	__DECLARE_TRACE(call, PARAMS(proto), PARAMS(args), PARAMS(cond)) \
	DEFINE_TRACE_FN(call, reg, unreg, PARAMS(proto), PARAMS(args)) \
	/* The class probe is attached to this tracepoint: its type must be the probes' type. */ \
	static_assert(sizeof(static_cast<void (*)(void *, proto)>(trace_event_raw_event_##template)), \
		      "an event's prototype is its class's"); \
	__BEGIN_DECLS \
	struct trace_event_call event_##call = { \
		LIST_HEAD_INIT(event_##call.list), &event_class_##template, { .tp = &__tracepoint_##call }, \
		{ {}, {}, 0, &funcs }, fmt, NULL, NULL, NULL, TRACE_EVENT_FL_TRACEPOINT, \
	}; \
	__END_DECLS \
	static struct trace_event_call *const __event_##call __used __section("_ftrace_events") = &event_##call; \
	/* The raw tracepoint: a stub of the tracepoint's type that hands the arguments, as u64 \
	 * words, to the program attached as its data. */ \
	static void __bpf_trace_##call(void *__data, proto) \
	{ \
		__TE_BPF_RUN(args)((struct bpf_prog *)__data, __TE_U64_ARGS(args)); \
	} \
	static struct bpf_raw_event_map __bpf_trace_tp_map_##call __used __section("__bpf_raw_tp_map") = { \
		&__tracepoint_##call, (void *)__bpf_trace_##call, __TE_NARGS(args), 0, \
	};

#define DEFINE_EVENT(template, call, proto, args) \
	__TE_DEFINE_EVENT(template, call, PARAMS(proto), PARAMS(args), 1, NULL, NULL, \
			  trace_event_type_funcs_##template, print_fmt_##template.text)

/* An event that records only when cond holds at the call site. */
#define DEFINE_EVENT_CONDITION(template, call, proto, args, cond) \
	__TE_DEFINE_EVENT(template, call, PARAMS(proto), PARAMS(args), PARAMS(cond), NULL, NULL, \
			  trace_event_type_funcs_##template, print_fmt_##template.text)

/* An event of a class with a print format of its own. */
#define DEFINE_EVENT_PRINT(template, call, proto, args, print) \
	__TE_DEFINE_EVENT_PRINT(template, call, PARAMS(proto), PARAMS(args), print, #print)
#define __TE_DEFINE_EVENT_PRINT(template, call, proto, args, print, print_text) \
	__BEGIN_DECLS \
	extern struct trace_event_call event_##call; \
	__END_DECLS \
	static enum print_line_t trace_raw_output_##call(struct trace_iterator *iter, int flags, \
							 struct trace_event *trace_event) \
	{ \
		__maybe_unused struct trace_seq *p = &iter->tmp_seq; \
		__maybe_unused trace_event_rec_##template *__entry = (trace_event_rec_##template *)iter->ent; \
		if (iter->ent->type != event_##call.event.type) { \
			WARN_ON_ONCE(1); \
			return TRACE_TYPE_UNHANDLED; \
		} \
		trace_seq_init(p); \
		return (enum print_line_t)trace_output_call(iter, trace_event_name(&event_##call), __te_out_##print); \
	} \
	static struct trace_event_functions trace_event_type_funcs_##call = { trace_raw_output_##call, NULL, NULL, NULL }; \
	static constinit trace_event_scheme::print_fmt<sizeof(print_text)> print_fmt_##call{ print_text }; \
	__TE_DEFINE_EVENT(template, call, PARAMS(proto), PARAMS(args), 1, NULL, NULL, trace_event_type_funcs_##call, \
			  print_fmt_##call.text)

#define TRACE_EVENT(name, proto, args, tstruct, assign, print) \
	__TE_DECLARE_EVENT_CLASS(name, PARAMS(proto), PARAMS(args), PARAMS(tstruct), PARAMS(assign), print, #print) \
	DEFINE_EVENT(name, name, PARAMS(proto), PARAMS(args))

/* A class of one event whose tracepoint calls reg when its first probe comes and unreg when
 * its last goes. */
#define TRACE_EVENT_FN(name, proto, args, tstruct, assign, print, reg, unreg) \
	__TE_DECLARE_EVENT_CLASS(name, PARAMS(proto), PARAMS(args), PARAMS(tstruct), PARAMS(assign), print, #print) \
	__TE_DEFINE_EVENT(name, name, PARAMS(proto), PARAMS(args), 1, reg, unreg, trace_event_type_funcs_##name, \
			  print_fmt_##name.text)

#define TRACE_EVENT_CONDITION(name, proto, args, cond, tstruct, assign, print) \
	__TE_DECLARE_EVENT_CLASS(name, PARAMS(proto), PARAMS(args), PARAMS(tstruct), PARAMS(assign), print, #print) \
	DEFINE_EVENT_CONDITION(name, name, PARAMS(proto), PARAMS(args), PARAMS(cond))

/* Constants that print formats name: the trace core rewrites the name into its value before
 * user space reads the format. */
#define __TE_EVAL_MAP(id, text, value) \
	static struct trace_eval_map __TE_CAT(__eval_map_, id) = { __te_system_name, text, (unsigned long)(value) }; \
	static struct trace_eval_map *const __TE_CAT(__eval_map_ptr_, id) __used __section("_ftrace_eval_map") = \
		&__TE_CAT(__eval_map_, id);
#define TRACE_DEFINE_ENUM(a) __TE_EVAL_MAP(__COUNTER__, #a, a)
#define TRACE_DEFINE_SIZEOF(a) __TE_EVAL_MAP(__COUNTER__, "sizeof(" #a ")", sizeof(a))

#else /* only the call sites */

#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)
#define DEFINE_EVENT(template, call, proto, args) DECLARE_TRACE(call, PARAMS(proto), PARAMS(args))
#define DEFINE_EVENT_PRINT(template, call, proto, args, print) DECLARE_TRACE(call, PARAMS(proto), PARAMS(args))
#define DEFINE_EVENT_CONDITION(template, call, proto, args, cond) \
	DECLARE_TRACE_CONDITION(call, PARAMS(proto), PARAMS(args), PARAMS(cond))
#define TRACE_EVENT(name, proto, args, tstruct, assign, print) DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#define TRACE_EVENT_FN(name, proto, args, tstruct, assign, print, reg, unreg) \
	DECLARE_TRACE(name, PARAMS(proto), PARAMS(args))
#define TRACE_EVENT_CONDITION(name, proto, args, cond, tstruct, assign, print) \
	DECLARE_TRACE_CONDITION(name, PARAMS(proto), PARAMS(args), PARAMS(cond))
#define TRACE_DEFINE_ENUM(a)
#define TRACE_DEFINE_SIZEOF(a)

#endif

/* The core's own records: a fixed type number, a layout and a print format, no tracepoint.
 * They are shown to user space as the events of the system "ftrace" and cannot be enabled.
 * Their print argument is expanded before it is shown, so that formats can be shared. */
#define __TE_STR(...) #__VA_ARGS__
#ifdef TRACE_EVENT_CREATE
#define TRACE_CORE_ENTRY(call, id, tstruct, print, reg_op) \
	__TE_RECORD(call, PARAMS(tstruct), __TE_STR(print), ) \
	static struct trace_event_class event_class_ftrace_##call = { \
		"ftrace", NULL, NULL, reg_op, trace_event_define_fields_##call, NULL, \
		LIST_HEAD_INIT(event_class_ftrace_##call.fields), NULL, \
	}; \
	__BEGIN_DECLS \
	struct trace_event_call event_##call = { \
		LIST_HEAD_INIT(event_##call.list), &event_class_ftrace_##call, { .name = #call }, \
		{ {}, {}, id, NULL }, print_fmt_##call.text, NULL, NULL, NULL, TRACE_EVENT_FL_IGNORE_ENABLE, \
	}; \
	__END_DECLS \
	static struct trace_event_call *const __event_##call __used __section("_ftrace_events") = &event_##call;
#else /* the record layouts only, for the code that prints them */
#define TRACE_CORE_ENTRY(call, id, tstruct, print, reg_op) __TE_RECORD_STRUCT(call, PARAMS(tstruct), )
#endif

#endif
