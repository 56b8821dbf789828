/* Tracepoints: named hooks placed in kernel code. Off, a hook costs one static branch; on,
 * it calls each attached probe, highest priority first, with the probe's data pointer and
 * the hook's arguments.
 *
 *	DECLARE_TRACE(name, TP_PROTO(int a, long b), TP_ARGS(a, b))   in a header
 *	DEFINE_TRACE(name, TP_PROTO(int a, long b), TP_ARGS(a, b))    in one source file
 *
 * declare and define the hook; trace_<name>(a, b) fires it, register_trace_<name>,
 * register_trace_prio_<name> and unregister_trace_<name> attach and detach typed probes,
 * trace_<name>_enabled() tells whether any is attached. Every hook carries an empty probe of
 * its own prototype, which stands in for a probe whose removal could not be allocated: with
 * control-flow integrity an indirect call must always reach a function of the caller's type. */
#ifndef OMBRI_TRACEPOINT_H
#define OMBRI_TRACEPOINT_H

#include <ombri/types.h>
#include <ombri/barrier.h>
#include <ombri/bug.h>
#include <ombri/jump_label.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>

struct tracepoint_func {
	void *func;
	void *data;
	int prio;
};

struct tracepoint {
	const char *name;
	struct static_key key;
	int (*regfunc)(void);
	void (*unregfunc)(void);
	struct tracepoint_func *funcs;
	void *probestub; /* the empty probe of this hook's prototype */
};

typedef struct tracepoint *tracepoint_ptr_t;

#define TRACEPOINT_DEFAULT_PRIO 10

__BEGIN_DECLS
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
int tracepoint_probe_register_prio(struct tracepoint *tp, void *probe, void *data, int prio);
int tracepoint_probe_register_prio_may_exist(struct tracepoint *tp, void *probe, void *data, int prio);
int tracepoint_probe_register_may_exist(struct tracepoint *tp, void *probe, void *data);
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);
/* The one probe of a restricted hook: -EBUSY, with a warning, when it has one already. */
int tracepoint_probe_register_restricted(struct tracepoint *tp, void *probe, void *data);
void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv);
void tracepoint_synchronize_unregister(void);
/* Post-core start-up: from here on replaced probe arrays are freed after grace periods. */
int release_early_probes(void);
/* The probe of hooks without one of their own: does nothing. */
void tp_probe_stub(void);
/* Held by the callers in idle context, where RCU does not watch the CPU: a replaced probe
 * array is freed after a grace period of this domain too. */
struct srcu_struct;
extern struct srcu_struct tracepoint_srcu;
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
__END_DECLS

#define TP_PROTO(...) __VA_ARGS__
#define TP_ARGS(...) __VA_ARGS__
#define TP_CONDITION(...) __VA_ARGS__

/* The walk of a hook's probes, with preemption off. */
#define __DO_TRACE_CALL(name, proto, args) \
	do { \
		struct tracepoint_func *__it = rcu_dereference_raw(__tracepoint_##name.funcs); \
		if (__it) { \
			do { \
				void *__fn = READ_ONCE(__it->func); \
				((void (*)(void *, proto))__fn)(__it->data, args); \
			} while (READ_ONCE((++__it)->func)); \
		} \
	} while (0)

/* The _rcuidle form is for callers RCU may not be watching (the idle loop, its entry and
 * exit): the walk is inside the tracepoint domain's reader and RCU watches the CPU
 * meanwhile. An NMI may have interrupted RCU's own idle bookkeeping: it warns and skips. */
#define __DECLARE_TRACE(name, proto, args, cond) \
	__BEGIN_DECLS \
	extern struct tracepoint __tracepoint_##name; \
	void __probestub_##name(void *__data, proto); \
	__END_DECLS \
	static inline __maybe_unused void trace_##name(proto) \
	{ \
		if (static_key_false(&__tracepoint_##name.key) && (cond)) { \
			preempt_disable(); \
			__DO_TRACE_CALL(name, PARAMS(proto), PARAMS(args)); \
			preempt_enable(); \
		} \
	} \
	static inline __maybe_unused void trace_##name##_rcuidle(proto) \
	{ \
		if (static_key_false(&__tracepoint_##name.key) && (cond)) { \
			if (WARN_ON_ONCE(in_nmi())) \
				return; \
			preempt_disable(); \
			int __idx = __srcu_read_lock(&tracepoint_srcu); \
			rcu_irq_enter_irqson(); \
			__DO_TRACE_CALL(name, PARAMS(proto), PARAMS(args)); \
			rcu_irq_exit_irqson(); \
			__srcu_read_unlock(&tracepoint_srcu, __idx); \
			preempt_enable(); \
		} \
	} \
	static inline __maybe_unused bool trace_##name##_enabled(void) { return static_key_false(&__tracepoint_##name.key); } \
	static inline __maybe_unused int register_trace_##name(void (*probe)(void *__data, proto), void *data) \
	{ \
		return tracepoint_probe_register(&__tracepoint_##name, (void *)probe, data); \
	} \
	static inline __maybe_unused int register_trace_prio_##name(void (*probe)(void *__data, proto), void *data, int prio) \
	{ \
		return tracepoint_probe_register_prio(&__tracepoint_##name, (void *)probe, data, prio); \
	} \
	static inline __maybe_unused int unregister_trace_##name(void (*probe)(void *__data, proto), void *data) \
	{ \
		return tracepoint_probe_unregister(&__tracepoint_##name, (void *)probe, data); \
	}

/* A restricted hook: at most one probe, attached for good, which may fill the hook's
 * out-parameters. Defined with DEFINE_TRACE like any hook. */
#define DECLARE_RESTRICTED_HOOK(name, proto, args) \
	__BEGIN_DECLS \
	extern struct tracepoint __tracepoint_##name; \
	void __probestub_##name(void *__data, proto); \
	__END_DECLS \
	static inline __maybe_unused void trace_##name(proto) \
	{ \
		if (static_key_false(&__tracepoint_##name.key)) { \
			preempt_disable(); \
			struct tracepoint_func *__it = rcu_dereference_raw(__tracepoint_##name.funcs); \
			if (__it) \
				((void (*)(void *, proto))READ_ONCE(__it->func))(__it->data, args); \
			preempt_enable(); \
		} \
	} \
	static inline __maybe_unused int register_trace_##name(void (*probe)(void *__data, proto), void *data) \
	{ \
		return tracepoint_probe_register_restricted(&__tracepoint_##name, (void *)probe, data); \
	}

#define DECLARE_TRACE(name, proto, args) __DECLARE_TRACE(name, PARAMS(proto), PARAMS(args), 1)
#define DECLARE_TRACE_CONDITION(name, proto, args, cond) \
	__DECLARE_TRACE(name, PARAMS(proto), PARAMS(args), PARAMS(cond))
#define PARAMS(...) __VA_ARGS__

#define DEFINE_TRACE_FN(name, reg, unreg, proto, args) \
	static const char __tpstrtab_##name[] __section("__tracepoints_strings") = #name; \
	__BEGIN_DECLS \
	void __probestub_##name(void *__data, proto) {} \
	struct tracepoint __tracepoint_##name __section("__tracepoints") = { \
		__tpstrtab_##name, STATIC_KEY_INIT_FALSE, reg, unreg, NULL, (void *)__probestub_##name \
	}; \
	__END_DECLS \
	static tracepoint_ptr_t __tracepoint_ptr_##name __used __section("__tracepoints_ptrs") = \
		&__tracepoint_##name;

#define DEFINE_TRACE(name, proto, args) DEFINE_TRACE_FN(name, NULL, NULL, PARAMS(proto), PARAMS(args))

/* Constant strings that events record as pointers: kept in one section, so that the
 * "printk_formats" listing lets a reader decode the addresses. The section is walked as one
 * array, so the host build's AddressSanitizer must put no redzones between its entries. */
#define __tracepoint_string \
	__used __section("__tracepoint_str") __aligned(8) __attribute__((__no_sanitize__("address")))
#define tracepoint_string(str) \
	({ \
		static const char *___tp_str __tracepoint_string = str; \
		___tp_str; \
	})

#endif
