// Type information: the blob's header and sections, the check of every type record, the
// resolution of types to sizes with a fixed stack, the log written for the loader, and the
// printing of a value as its type.
#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/btf.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/percpu.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>

#include "btf_internal.h"

namespace {

// Copies a type blob from user space, checks it in two passes and keeps it as a btf object whose
// records are read in place. btf_parse handles header, section layout, strings and types in that
// order, each step relying on those before it. The meta pass judges records one by one and fills
// btf->types; the type pass follows references with a fixed stack and records resolved_ids and
// resolved_sizes. Both passes and the value printer reach kind-specific code through kind_ops. The
// verifier env lasts for the parse, while the btf outlives it.
constexpr u32 MAX_RESOLVE_DEPTH = 32;
constexpr u32 BTF_MAX_STR_LEN = 16 * 1024 * 1024;
constexpr u32 INT_MAX_BITS = 128;
// The bits of info that a record may use: bit 31 is the kind flag, bits 24 to 27 are the kind and
// bits 0 to 15 are vlen. With four bits the kind cannot exceed 15, which keeps it inside the kind
// tables.
constexpr u32 BTF_INFO_MASK = 0x8f00ffff;
// A name printed into the log is cut at the longest identifier the checks accept, so that
// a string of the blob never overruns a log line.
constexpr int LOG_NAME_MAX = KSYM_NAME_LEN;
// Nesting of aggregates that the value printer follows; deeper members print "...".
constexpr int SHOW_MAX_DEPTH = 32;

// The records are read from the blob through these structs, so their sizes are part of the format.
// A padded field would make btf_check_all_metas step to the wrong place for the next record.
static_assert(sizeof(struct btf_header) == 24, "btf_header layout");
static_assert(sizeof(struct btf_type) == 12, "btf_type layout");
static_assert(sizeof(struct btf_member) == 12 && sizeof(struct btf_array) == 12, "btf record layout");
static_assert(sizeof(struct btf_enum) == 8 && sizeof(struct btf_param) == 8, "btf record layout");
static_assert(sizeof(struct btf_var) == 4 && sizeof(struct btf_var_secinfo) == 12, "btf record layout");

// CHECK_TYPE begins once the whole type section has passed the meta pass and the per-type tables
// are allocated.
enum verifier_phase { CHECK_META, CHECK_TYPE };
// VISITED means that the type is on the resolve stack; meeting it again is a loop. Kinds that need
// no resolving stay NOT_VISITED for good, so a test for RESOLVED makes sense just for the kinds
// that btf_type_needs_resolve names.
enum visit_state : u8 { NOT_VISITED, VISITED, RESOLVED };
// The mode says which references are followed. Once a pointer sets it, structs and arrays end the
// walk; once a struct or array sets it, pointers do. So a struct holding a pointer to its own type
// is accepted, while a struct that contains itself by value is met again on the stack and refused.
enum resolve_mode { RESOLVE_TBD, RESOLVE_PTR, RESOLVE_STRUCT_OR_ARRAY };

// One type whose resolution is under way. The vertices live in the env's array and do not move, so
// a resolve callback's pointer stays usable while it pushes another type.
struct resolve_vertex {
	const struct btf_type *t;
	u32 type_id;
	// One more than the index of the member looked at last, 0 before the first. It lets a struct
	// or section continue where it stopped once the type it pushed is resolved.
	u16 next_member;
};

// The state of one btf_parse call, freed at its end whether the blob is accepted or not.
struct btf_verifier_env {
	struct btf *btf;
	// One byte for each type id, slot 0 included. It is allocated between the two passes, when the
	// number of types is known.
	u8 *visit_states;
	struct resolve_vertex stack[MAX_RESOLVE_DEPTH];
	struct bpf_verifier_log log;
	// The id printed at the front of log lines. While resolving it follows the type on top of the
	// stack, so a message names the record at fault and not the one the walk began with.
	u32 log_type_id;
	u32 top_stack;
	enum verifier_phase phase;
	enum resolve_mode resolve_mode;
};

// What the passes and the printer need to know of a kind. resolve returns 0 in two cases: it has
// pushed a type that must be resolved first, and is called again later, or it has popped its own
// vertex. Returning 0 without doing either would make btf_resolve loop forever.
struct btf_kind_operations {
	// Returns the number of bytes that the record has after its btf_type, 0 included, or a
	// negative error.
	s32 (*check_meta)(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left);
	int (*resolve)(struct btf_verifier_env *env, const struct resolve_vertex *v);
	// Used for structs without the kind flag, where a member's offset is a plain bit offset. With
	// the flag, check_kflag_member is called instead, because offset then also carries the
	// bitfield size.
	int (*check_member)(struct btf_verifier_env *env, const struct btf_type *struct_type,
			    const struct btf_member *member, const struct btf_type *member_type);
	int (*check_kflag_member)(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, const struct btf_type *member_type);
	void (*log_details)(struct btf_verifier_env *env, const struct btf_type *t);
	void (*seq_show)(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
			 struct seq_file *m, int depth);
};

const char *const btf_kind_str[NR_BTF_KINDS] = {
	"UNKNOWN", "INT",      "PTR",   "ARRAY", "STRUCT",	"UNION",      "ENUM", "FWD",
	"TYPEDEF", "VOLATILE", "CONST", "RESTRICT", "FUNC", "FUNC_PROTO", "VAR",  "DATASEC",
};

// Stands for type id 0. btf_type_is_void compares addresses, not contents, so type 0 must be
// handed out as this very object, as btf_type_by_id and btf_add_type do.
constexpr struct btf_type btf_void = {};

// Declared ahead of its definition because the checks and printers of one kind call those of
// another through it.
extern const struct btf_kind_operations *const kind_ops[NR_BTF_KINDS];

// Gives null for void, whose kind is 0, so a caller that may hold void has to test for it first.
const struct btf_kind_operations *btf_type_ops(const struct btf_type *t) { return kind_ops[btf_type_kind(t)]; }

// Kind predicates.
bool btf_type_is_modifier(const struct btf_type *t)
{
	switch (btf_type_kind(t)) {
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
		return true;
	}
	return false;
}
bool btf_type_is_void(const struct btf_type *t) { return t == &btf_void; }
bool btf_type_is_fwd(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_FWD; }
bool btf_type_is_ptr(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_PTR; }
bool btf_type_is_array(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_ARRAY; }
bool btf_type_is_func(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_FUNC; }
bool btf_type_is_func_proto(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_FUNC_PROTO; }
bool btf_type_is_var(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_VAR; }
bool btf_type_is_datasec(const struct btf_type *t) { return btf_type_kind(t) == BTF_KIND_DATASEC; }
// Variables and sections are only ever the starting point of a reference, never its target.
bool btf_type_is_resolve_source_only(const struct btf_type *t)
{
	return btf_type_is_var(t) || btf_type_is_datasec(t);
}
// The kinds that no value can be laid out as. A pointer to one of them still has a size, its own.
bool btf_type_nosize(const struct btf_type *t)
{
	return btf_type_is_void(t) || btf_type_is_fwd(t) || btf_type_is_func(t) || btf_type_is_func_proto(t);
}
bool btf_type_nosize_or_null(const struct btf_type *t) { return !t || btf_type_nosize(t); }
bool btf_type_has_size(const struct btf_type *t)
{
	switch (btf_type_kind(t)) {
	case BTF_KIND_INT:
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_ENUM:
	case BTF_KIND_DATASEC:
		return !btf_type_is_void(t);
	}
	return false;
}
// The kinds whose size or target depends on other records. FUNC_PROTO and FUNC refer to other
// types too, but btf_func_proto_check and btf_func_check deal with them without giving them a
// place on the stack.
bool btf_type_needs_resolve(const struct btf_type *t)
{
	return btf_type_is_modifier(t) || btf_type_is_ptr(t) || btf_type_is_struct(t) || btf_type_is_array(t) ||
	       btf_type_is_var(t) || btf_type_is_datasec(t);
}

// A kind's own data begins right after the 12-byte btf_type; for an int it is one word with the
// encoding, the bit offset and the width. This and the accessors below do no bounds check:
// btf_meta_short must have passed for the record before.
u32 btf_type_int(const struct btf_type *t)
{
	u32 v;
	memcpy(&v, t + 1, sizeof(v));
	return v;
}
const struct btf_array *btf_type_array(const struct btf_type *t) { return (const struct btf_array *)(t + 1); }
const struct btf_enum *btf_type_enum(const struct btf_type *t) { return (const struct btf_enum *)(t + 1); }
const struct btf_param *btf_type_params(const struct btf_type *t) { return (const struct btf_param *)(t + 1); }
const struct btf_var *btf_type_var(const struct btf_type *t) { return (const struct btf_var *)(t + 1); }
const struct btf_var_secinfo *btf_type_var_secinfo(const struct btf_type *t)
{
	return (const struct btf_var_secinfo *)(t + 1);
}

// An int is regular when it starts at bit 0 and fills 1, 2, 4, 8 or 16 whole bytes.
bool btf_type_int_is_regular(const struct btf_type *t)
{
	u32 int_data = btf_type_int(t);
	u32 nr_bits = BTF_INT_BITS(int_data);
	u32 nr_bytes = nr_bits / 8;
	if (BTF_INT_OFFSET(int_data) || nr_bits % 8 || nr_bytes == 0)
		return false;
	// The usual power-of-two test: 32 bits make 4 bytes and 4 & 3 is 0, so the int is regular; 24
	// bits make 3 bytes and 3 & 2 is 2, so it is not.
	return (nr_bytes & (nr_bytes - 1)) == 0 && nr_bytes <= 16;
}

// The three helpers split a bit count. For 13 bits they give 1 whole byte, 2 bytes when rounded
// up, and bit 5 within the byte.
constexpr u32 bits_rounddown_bytes(u32 bits) { return bits >> 3; }
constexpr u32 bits_roundup_bytes(u32 bits) { return (bits >> 3) + !!(bits & 7); }
constexpr u32 bits_per_byte_masked(u32 bits) { return bits & 7; }

// Names.
bool btf_name_offset_valid(const struct btf *btf, u32 offset)
{
	// Offset 0 passes and is the empty name, because btf_parse_str_sec insists on a zero byte at
	// the start of the section.
	return offset < btf->hdr.str_len && offset <= BTF_MAX_NAME_OFFSET;
}

bool name_valid(const struct btf *btf, u32 offset, bool dot_ok)
{
	if (!btf_name_offset_valid(btf, offset))
		return false;
	const char *src = btf->strings + offset;
	const char *limit = btf->strings + btf->hdr.str_len;
	// An empty name already fails here, since its first character is the terminator.
	if (!isalpha((unsigned char)*src) && *src != '_' && !(dot_ok && *src == '.'))
		return false;
	// The scan stops at the end of the section or after KSYM_NAME_LEN bytes, whichever comes
	// first. The terminator has to lie within that range, so the longest accepted name has
	// KSYM_NAME_LEN - 1 characters.
	const char *end = src + KSYM_NAME_LEN;
	if (end > limit)
		end = limit;
	for (src++; src < end && *src; src++)
		if (!isalnum((unsigned char)*src) && *src != '_' && !(dot_ok && *src == '.'))
			return false;
	return src < end && !*src;
}

bool btf_name_valid_identifier(const struct btf *btf, u32 offset) { return name_valid(btf, offset, false); }
bool btf_name_valid_section(const struct btf *btf, u32 offset) { return name_valid(btf, offset, true); }

// The parameters of a prototype are logged in the meta pass, before their names are checked, so an
// offset outside the section has to become a text here and not a read past the strings.
const char *btf_name_for_log(const struct btf *btf, u32 offset)
{
	if (!offset)
		return "(anon)";
	if (!btf_name_offset_valid(btf, offset))
		return "(invalid-name-offset)";
	return btf->strings + offset;
}

// The log.
__printf(2, 3) void btf_verifier_log(struct btf_verifier_env *env, const char *fmt, ...)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
}

// A plain message on a line of its own.
__printf(2, 3) void btf_verifier_log_line(struct btf_verifier_env *env, const char *fmt, ...)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(&env->log, fmt, args);
	va_end(args);
	btf_verifier_log(env, "\n");
}

__printf(2, 0) void log_message_tail(struct btf_verifier_env *env, const char *fmt, va_list args)
{
	// An accepted record is logged with a null fmt: it gets no message but still needs its line
	// ended.
	if (fmt && *fmt) {
		btf_verifier_log(env, " ");
		bpf_verifier_vlog(&env->log, fmt, args);
	}
	btf_verifier_log(env, "\n");
}

// "[id] KIND name details message": the details are left out of a refusal in the meta
// phase, where the record's data may not all be there.
__printf(3, 4) void btf_verifier_log_type(struct btf_verifier_env *env, const struct btf_type *t, const char *fmt,
					  ...)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	const struct btf *btf = env->btf;
	const struct btf_kind_operations *ops = btf_type_ops(t);
	// fmt is null when a record is accepted, and by then check_meta has measured its data, so the
	// details can be read even in the meta pass.
	bool details = ops && ops->log_details && !(env->phase == CHECK_META && fmt);
	btf_verifier_log(env, "[%u] %s %.*s%s", env->log_type_id, btf_kind_str[btf_type_kind(t)], LOG_NAME_MAX,
			 btf_name_for_log(btf, t->name_off), details ? " " : "");
	if (details)
		ops->log_details(env, t);
	va_list args;
	va_start(args, fmt);
	log_message_tail(env, fmt, args);
	va_end(args);
}

#define btf_verifier_log_basic(env, t, ...) btf_verifier_log_type(env, t, __VA_ARGS__)

__printf(4, 5) void btf_verifier_log_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
					    const struct btf_member *member, const char *fmt, ...)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	const struct btf *btf = env->btf;
	// In the type pass the struct's own line is far above; it is printed again.
	if (env->phase != CHECK_META)
		btf_verifier_log_type(env, struct_type, nullptr);
	const char *name = btf_name_offset_valid(btf, member->name_off) ? btf->strings + member->name_off
									 : "(invalid-name-offset)";
	if (btf_type_kflag(struct_type))
		btf_verifier_log(env, "\t%.*s type_id=%u bitfield_size=%u bits_offset=%u", LOG_NAME_MAX, name,
				 member->type, BTF_MEMBER_BITFIELD_SIZE(member->offset),
				 BTF_MEMBER_BIT_OFFSET(member->offset));
	else
		btf_verifier_log(env, "\t%.*s type_id=%u bits_offset=%u", LOG_NAME_MAX, name, member->type,
				 member->offset);
	va_list args;
	va_start(args, fmt);
	log_message_tail(env, fmt, args);
	va_end(args);
}

__printf(4, 5) void btf_verifier_log_vsi(struct btf_verifier_env *env, const struct btf_type *datasec_type,
					 const struct btf_var_secinfo *vsi, const char *fmt, ...)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	if (env->phase != CHECK_META)
		btf_verifier_log_type(env, datasec_type, nullptr);
	btf_verifier_log(env, "\t type_id=%u offset=%u size=%u", vsi->type, vsi->offset, vsi->size);
	va_list args;
	va_start(args, fmt);
	log_message_tail(env, fmt, args);
	va_end(args);
}

void btf_verifier_log_hdr(struct btf_verifier_env *env, u32 btf_data_size)
{
	if (!bpf_verifier_log_needed(&env->log))
		return;
	const struct btf_header *hdr = &env->btf->hdr;
	btf_verifier_log(env, "magic: 0x%x\n", hdr->magic);
	btf_verifier_log(env, "version: %u\n", hdr->version);
	btf_verifier_log(env, "flags: 0x%x\n", hdr->flags);
	btf_verifier_log(env, "hdr_len: %u\n", hdr->hdr_len);
	btf_verifier_log(env, "type_off: %u\n", hdr->type_off);
	btf_verifier_log(env, "type_len: %u\n", hdr->type_len);
	btf_verifier_log(env, "str_off: %u\n", hdr->str_off);
	btf_verifier_log(env, "str_len: %u\n", hdr->str_len);
	btf_verifier_log(env, "btf_total_size: %u\n", btf_data_size);
}

// The type table.
int btf_add_type(struct btf_verifier_env *env, struct btf_type *t)
{
	struct btf *btf = env->btf;
	// Slot 0 belongs to void, so nr_types records fill nr_types + 1 slots and the new one needs
	// another. With 16 slots and 14 types the difference is 2 and id 15 still fits; with 15 types
	// the table grows first.
	if (btf->types_size - btf->nr_types < 2) {
		if (btf->types_size == BTF_MAX_TYPE) {
			btf_verifier_log_line(env, "Exceeded max num of types");
			return -E2BIG;
		}
		// Grows by a quarter but by at least 16 slots: 16, 32, 48, 64, 80, then 100, and never
		// past BTF_MAX_TYPE.
		u32 expand_by = max_t(u32, btf->types_size >> 2, 16);
		u32 new_size = min_t(u32, BTF_MAX_TYPE, btf->types_size + expand_by);
		auto **new_types = (struct btf_type **)kvzalloc(new_size * sizeof(struct btf_type *), GFP_KERNEL | __GFP_NOWARN);
		if (!new_types)
			return -ENOMEM;
		// With no types yet there is no old table to copy from, so the void entry is written here.
		// Later growth copies it along with the rest, hence nr_types + 1 entries.
		if (btf->nr_types == 0)
			new_types[0] = const_cast<struct btf_type *>(&btf_void);
		else
			memcpy(new_types, btf->types, sizeof(*btf->types) * (btf->nr_types + 1));
		kvfree(btf->types);
		btf->types = new_types;
		btf->types_size = new_size;
	}
	// The entry points into the blob, not at a copy, so the table is valid just as long as
	// btf->data is.
	btf->types[++btf->nr_types] = t;
	return 0;
}

// The resolve stack.
bool env_type_is_resolved(const struct btf_verifier_env *env, u32 type_id)
{
	return env->visit_states[type_id] == RESOLVED;
}

// A sink is a type at which the walk stops in the current mode. In RESOLVE_TBD, before a pointer,
// struct or array has been reached, those are the kinds that need no resolving at all.
bool env_type_is_resolve_sink(const struct btf_verifier_env *env, const struct btf_type *next_type)
{
	switch (env->resolve_mode) {
	case RESOLVE_TBD:
		return !btf_type_needs_resolve(next_type);
	case RESOLVE_PTR:
		return !btf_type_is_modifier(next_type) && !btf_type_is_ptr(next_type);
	case RESOLVE_STRUCT_OR_ARRAY:
		return !btf_type_is_modifier(next_type) && !btf_type_is_array(next_type) &&
		       !btf_type_is_struct(next_type);
	}
	return false;
}

int env_stack_push(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	if (env->top_stack == MAX_RESOLVE_DEPTH)
		return -E2BIG;
	// The callers have ruled out resolved types, so a state other than NOT_VISITED means that the
	// type is already on the stack: a loop, which btf_resolve reports.
	if (env->visit_states[type_id] != NOT_VISITED)
		return -EEXIST;
	env->visit_states[type_id] = VISITED;
	struct resolve_vertex *v = &env->stack[env->top_stack++];
	v->t = t;
	v->type_id = type_id;
	v->next_member = 0;
	// A modifier or variable leaves the mode open, because it may lead to a pointer as well as to
	// a struct or array.
	if (env->resolve_mode == RESOLVE_TBD) {
		if (btf_type_is_ptr(t))
			env->resolve_mode = RESOLVE_PTR;
		else if (btf_type_is_struct(t) || btf_type_is_array(t))
			env->resolve_mode = RESOLVE_STRUCT_OR_ARRAY;
	}
	return 0;
}

void env_stack_set_next_member(struct btf_verifier_env *env, u16 next_member)
{
	env->stack[env->top_stack - 1].next_member = next_member;
}

void env_stack_pop_resolved(struct btf_verifier_env *env, u32 resolved_type_id, u32 resolved_size)
{
	// The finished type is the one on top, so a resolve callback may call this just when nothing
	// it pushed is left above it. Its slot is free for reuse afterwards, and the callbacks return
	// right away.
	u32 type_id = env->stack[--env->top_stack].type_id;
	struct btf *btf = env->btf;
	btf->resolved_sizes[type_id] = resolved_size;
	btf->resolved_ids[type_id] = resolved_type_id;
	env->visit_states[type_id] = RESOLVED;
}

const struct resolve_vertex *env_stack_peak(struct btf_verifier_env *env)
{
	return env->top_stack ? &env->stack[env->top_stack - 1] : nullptr;
}

// The type a modifier or variable stands for (void when it stands for nothing sized).
const struct btf_type *btf_type_id_resolve(const struct btf *btf, u32 *type_id)
{
	*type_id = btf->resolved_ids[*type_id];
	// Meant for types that are resolved already: for others the table still holds 0 and the answer
	// would be void. The caller's id is replaced along with the type.
	return btf_type_by_id(btf, *type_id);
}

// Pushes the next type when it still needs resolving in this mode; a modifier or variable
// resolved earlier (in another mode) may stand for a pointer, array or struct that has not
// been resolved yet, and that one is pushed instead, so that no size is taken from an
// unresolved type. 1: pushed, 0: nothing to do, else the push's error.
int env_push_unresolved(struct btf_verifier_env *env, const struct btf_type *next_type, u32 next_type_id)
{
	// With a type pushed, the caller must return and wait for its next call; the pushed type is on
	// top now and gets its turn first.
	if (!env_type_is_resolve_sink(env, next_type) && !env_type_is_resolved(env, next_type_id)) {
		int err = env_stack_push(env, next_type, next_type_id);
		return err ? err : 1;
	}
	// Take a const over an int[4]. Reached from a pointer, the const is resolved while the array,
	// a sink in that mode, is not. When a struct later has a member of that const type, the array
	// is pushed here; otherwise its entry in resolved_sizes would still be 0 when the member is
	// checked.
	if ((btf_type_is_modifier(next_type) || btf_type_is_var(next_type)) && env_type_is_resolved(env, next_type_id)) {
		u32 id = next_type_id;
		const struct btf_type *resolved = btf_type_id_resolve(env->btf, &id);
		if (resolved && !env_type_is_resolve_sink(env, resolved) && !env_type_is_resolved(env, id)) {
			int err = env_stack_push(env, resolved, id);
			return err ? err : 1;
		}
	}
	return 0;
}

// Shared checks.
// The record's data runs past the type section.
bool btf_meta_short(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left, u32 meta_needed)
{
	// Has to come before the first read of the record's own data, which could otherwise lie beyond
	// the type section.
	if (meta_left >= meta_needed)
		return false;
	btf_verifier_log_basic(env, t, "meta_left:%u meta_needed:%u", meta_left, meta_needed);
	return true;
}

s32 btf_check_vlen_zero_kflag(struct btf_verifier_env *env, const struct btf_type *t)
{
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	return 0;
}

// For kinds that cannot be a member by value. A forward declaration gets here through a modifier,
// since btf_modifier_check_member lets it pass; as a direct member it is refused earlier, in
// btf_struct_resolve.
int btf_df_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			const struct btf_member *member, const struct btf_type *)
{
	btf_verifier_log_member(env, struct_type, member, "Unsupported check_member");
	return -EINVAL;
}

int btf_df_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			      const struct btf_member *member, const struct btf_type *)
{
	btf_verifier_log_member(env, struct_type, member, "Unsupported check_kflag_member");
	return -EINVAL;
}

// For the kinds that btf_type_needs_resolve leaves out, which the walk treats as sinks and does
// not push.
int btf_df_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	btf_verifier_log_basic(env, v->t, "Unsupported resolve");
	return -EINVAL;
}

void btf_df_seq_show(const struct btf *, const struct btf_type *t, u32, void *, u8, struct seq_file *m, int)
{
	seq_printf(m, "<unsupported kind:%u>", btf_type_kind(t));
}

// A member of a sized kind that is neither an int nor an enum: whole bytes within the struct.
int btf_sized_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			   const struct btf_member *member, u32 struct_bits_off, u32 member_size)
{
	if (bits_per_byte_masked(struct_bits_off)) {
		btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
		return -EINVAL;
	}
	u32 struct_size = struct_type->size;
	u32 bytes_offset = bits_rounddown_bytes(struct_bits_off);
	// The first comparison makes the subtraction valid, and no sum is formed that could wrap. In a
	// struct of 12 bytes, an 8-byte member at bit 64 starts at byte 8 and has 4 bytes left, so it
	// is refused.
	if (struct_size < bytes_offset || struct_size - bytes_offset < member_size) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

int btf_sized_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				 const struct btf_member *member, u32 member_size)
{
	// Bitfields are for ints and enums; a pointer, array or struct member must have a bitfield
	// size of 0.
	if (BTF_MEMBER_BITFIELD_SIZE(member->offset)) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
		return -EINVAL;
	}
	return btf_sized_check_member(env, struct_type, member, BTF_MEMBER_BIT_OFFSET(member->offset),
				      member_size);
}

// Value printing helpers.
void btf_int128_print(struct seq_file *m, const void *data)
{
	u64 v[2];
	memcpy(v, data, sizeof(v));
	// v[1] is taken as the high half. The low half is padded to 16 digits, so that 1 and 2 print
	// as 0x1 followed by 0000000000000002 and not as 0x12.
	if (v[1])
		seq_printf(m, "0x%llx%016llx", (unsigned long long)v[1], (unsigned long long)v[0]);
	else
		seq_printf(m, "0x%llx", (unsigned long long)v[0]);
}

void btf_bitfield_seq_show(void *data, u8 bits_offset, u8 nr_bits, struct seq_file *m)
{
	u32 total_bits = (u32)bits_offset + nr_bits;
	// Copies just the bytes that the field touches, so nothing behind the end of the value is
	// read.
	u32 nr_copy_bytes = min_t(u32, bits_roundup_bytes(total_bits), 16);
	unsigned __int128 value = 0;
	memcpy(&value, data, nr_copy_bytes);
	// Keeps the shifts below defined: more than 128 bits would make the first count negative, and
	// a width of 0 would shift by the full 128.
	if (total_bits > 128 || !nr_bits) {
		seq_printf(m, "0x0");
		return;
	}
	// Shifting up drops the bits above the field, shifting down those below it. On a little-endian
	// machine, 5 bits at offset 3 of the byte 0xb8 go up by 120 and down by 123, which leaves
	// 0x17.
	value <<= 128 - total_bits;
	value >>= 128 - nr_bits;
	btf_int128_print(m, &value);
}

// INT.
s32 btf_int_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	if (btf_meta_short(env, t, meta_left, (u32)sizeof(u32)))
		return -EINVAL;
	s32 err = btf_check_vlen_zero_kflag(env, t);
	if (err)
		return err;
	u32 int_data = btf_type_int(t);
	// The encoding is in bits 24 to 27, the bit offset in bits 16 to 23 and the width in bits 0 to
	// 7. The bits left over must be zero.
	if (int_data & ~0x0fff00ffu) {
		btf_verifier_log_basic(env, t, "Invalid int_data:%x", int_data);
		return -EINVAL;
	}
	u32 nr_bits = BTF_INT_BITS(int_data) + BTF_INT_OFFSET(int_data);
	if (nr_bits > INT_MAX_BITS) {
		btf_verifier_log_type(env, t, "nr_bits exceeds %zu", (size_t)INT_MAX_BITS);
		return -EINVAL;
	}
	// The offset counts towards the space needed: 7 bits at offset 3 end at bit 10 and take 2
	// bytes, so a size of 1 is refused.
	if (bits_roundup_bytes(nr_bits) > t->size) {
		btf_verifier_log_type(env, t, "nr_bits exceeds type_size");
		return -EINVAL;
	}
	u32 encoding = BTF_INT_ENCODING(int_data);
	// The encodings exclude each other; a value combining two of them, such as signed and char, is
	// refused like an unknown one.
	if (encoding && encoding != BTF_INT_SIGNED && encoding != BTF_INT_CHAR && encoding != BTF_INT_BOOL) {
		btf_verifier_log_type(env, t, "Unsupported encoding");
		return -ENOTSUPP;
	}
	btf_verifier_log_type(env, t, nullptr);
	return sizeof(u32);
}

int btf_int_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			 const struct btf_member *member, const struct btf_type *member_type)
{
	u32 int_data = btf_type_int(member_type);
	u32 struct_bits_off = member->offset;
	// Without the kind flag a member's offset may be any 32-bit value, so the room for the int's
	// own offset is tested before the addition and not after it.
	if (U32_MAX - struct_bits_off < BTF_INT_OFFSET(int_data)) {
		btf_verifier_log_member(env, struct_type, member, "bits_offset exceeds U32_MAX");
		return -EINVAL;
	}
	struct_bits_off += BTF_INT_OFFSET(int_data);
	u32 bytes_offset = bits_rounddown_bytes(struct_bits_off);
	// The bits from the start of the first byte touched. A 5-bit int at bit 13 starts at bit 5 of
	// byte 1, so 10 bits or 2 bytes are read and the struct needs at least 3 bytes.
	u32 nr_copy_bits = BTF_INT_BITS(int_data) + bits_per_byte_masked(struct_bits_off);
	// A 128-bit int that starts inside a byte would touch 17 bytes, more than
	// btf_bitfield_seq_show can shift into place.
	if (nr_copy_bits > INT_MAX_BITS) {
		btf_verifier_log_member(env, struct_type, member, "nr_copy_bits exceeds 128");
		return -EINVAL;
	}
	u32 struct_size = struct_type->size;
	if (struct_size < bytes_offset || struct_size - bytes_offset < bits_roundup_bytes(nr_copy_bits)) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

int btf_int_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			       const struct btf_member *member, const struct btf_type *member_type)
{
	// With the kind flag the member alone gives position and width, so the int behind it must not
	// bring an offset or an odd width of its own.
	if (!btf_type_int_is_regular(member_type)) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member base type");
		return -EINVAL;
	}
	u32 int_bitsize = BTF_INT_BITS(btf_type_int(member_type));
	u32 nr_bits = BTF_MEMBER_BITFIELD_SIZE(member->offset);
	u32 struct_bits_off = BTF_MEMBER_BIT_OFFSET(member->offset);
	// A bitfield size of 0 marks an ordinary member: it has to start on a byte and takes the int's
	// full width. Otherwise the field may be as wide as the int but not wider.
	if (!nr_bits) {
		if (bits_per_byte_masked(struct_bits_off)) {
			btf_verifier_log_member(env, struct_type, member, "Invalid member offset");
			return -EINVAL;
		}
		nr_bits = int_bitsize;
	} else if (nr_bits > int_bitsize) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
		return -EINVAL;
	}
	u32 bytes_offset = bits_rounddown_bytes(struct_bits_off);
	u32 nr_copy_bits = nr_bits + bits_per_byte_masked(struct_bits_off);
	if (nr_copy_bits > INT_MAX_BITS) {
		btf_verifier_log_member(env, struct_type, member, "nr_copy_bits exceeds 128");
		return -EINVAL;
	}
	u32 struct_size = struct_type->size;
	if (struct_size < bytes_offset || struct_size - bytes_offset < bits_roundup_bytes(nr_copy_bits)) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

const char *btf_int_encoding_str(u8 encoding)
{
	switch (encoding) {
	case 0:
		return "(none)";
	case BTF_INT_SIGNED:
		return "SIGNED";
	case BTF_INT_CHAR:
		return "CHAR";
	case BTF_INT_BOOL:
		return "BOOL";
	}
	return "UNKN";
}

void btf_int_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	u32 int_data = btf_type_int(t);
	btf_verifier_log(env, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size, BTF_INT_OFFSET(int_data),
			 BTF_INT_BITS(int_data), btf_int_encoding_str((u8)BTF_INT_ENCODING(int_data)));
}

void btf_int_seq_show(const struct btf *, const struct btf_type *t, u32, void *data, u8 bits_offset,
		      struct seq_file *m, int)
{
	u32 int_data = btf_type_int(t);
	u8 encoding = (u8)BTF_INT_ENCODING(int_data);
	bool sign = encoding & BTF_INT_SIGNED;
	u8 nr_bits = (u8)BTF_INT_BITS(int_data);
	// Both offsets count from the start of the data. With 3 from the member and 6 from the int the
	// total is 9, so data moves on by 1 byte and 1 bit remains.
	u32 total_bits_offset = bits_offset + BTF_INT_OFFSET(int_data);
	data = (u8 *)data + bits_rounddown_bytes(total_bits_offset);
	u8 bits8_offset = (u8)bits_per_byte_masked(total_bits_offset);
	// A value with a bit offset or an odd width goes to the bitfield printer, which writes hex and
	// takes no account of the sign.
	if (bits_offset || BTF_INT_OFFSET(int_data) || nr_bits % 8) {
		btf_bitfield_seq_show(data, bits8_offset, nr_bits, m);
		return;
	}
	switch (nr_bits) {
	case 128:
		btf_int128_print(m, data);
		break;
	case 64: {
		u64 v;
		// The value is copied out because data need not be aligned for its type; the 32-bit and
		// 16-bit cases do the same.
		memcpy(&v, data, 8);
		if (sign)
			seq_printf(m, "%lld", (long long)(s64)v);
		else
			seq_printf(m, "%llu", (unsigned long long)v);
		break;
	}
	case 32: {
		u32 v;
		memcpy(&v, data, 4);
		if (sign)
			seq_printf(m, "%d", (s32)v);
		else
			seq_printf(m, "%u", v);
		break;
	}
	case 16: {
		u16 v;
		memcpy(&v, data, 2);
		if (sign)
			seq_printf(m, "%d", (s16)v);
		else
			seq_printf(m, "%u", v);
		break;
	}
	case 8: {
		u8 v = *(u8 *)data;
		if (sign)
			seq_printf(m, "%d", (s8)v);
		else
			seq_printf(m, "%u", v);
		break;
	}
	// Reached by whole-byte widths without a native type, such as 24 bits.
	default:
		btf_bitfield_seq_show(data, bits8_offset, nr_bits, m);
	}
}

const struct btf_kind_operations int_ops = {
	.check_meta = btf_int_check_meta,
	.resolve = btf_df_resolve,
	.check_member = btf_int_check_member,
	.check_kflag_member = btf_int_check_kflag_member,
	.log_details = btf_int_log,
	.seq_show = btf_int_seq_show,
};

// Modifiers and PTR.
s32 btf_ref_type_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	s32 err = btf_check_vlen_zero_kflag(env, t);
	if (err)
		return err;
	// Type 0 (void) is a fine target of a pointer or a modifier.
	if (t->type > BTF_MAX_TYPE) {
		// The id is compared with the format's limit and nothing else, because it may name a
		// record further on that has not been read yet. Whether it exists is checked when the type
		// is resolved.
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	if (btf_type_kind(t) == BTF_KIND_TYPEDEF) {
		if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
	} else if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

// The end of a modifier or pointer chain: the first sized type, or void, a forward
// declaration or a function prototype, which a chain may also end at.
int btf_ref_chain_end(struct btf_verifier_env *env, const struct btf_type *t, u32 next_type_id, bool sized_only,
		      u32 *resolved_id, u32 *resolved_size)
{
	const struct btf *btf = env->btf;
	u32 id = next_type_id;
	u32 size = 0;
	// Steps over a resolved modifier in one go and puts the id of the sized type into id; when it
	// fails it leaves id alone.
	const struct btf_type *next_type = btf_type_id_size(btf, &id, &size);
	if (!next_type) {
		const struct btf_type *end = btf_type_by_id(btf, next_type_id);
		// Nothing sized was found, so the end itself is examined. For a pointer to const void,
		// next_type_id names the const and resolving it gives void with id 0; for a plain void
		// pointer next_type_id is 0 already.
		if (end && (btf_type_is_modifier(end) || btf_type_is_var(end)))
			end = btf_type_id_resolve(btf, &id);
		else
			id = next_type_id;
		// Variables pass sized_only because they need storage, so void, a forward declaration or a
		// prototype is refused for them, while pointers and modifiers may end there.
		if (sized_only || !end || !(btf_type_is_void(end) || btf_type_is_fwd(end) || btf_type_is_func_proto(end))) {
			btf_verifier_log_type(env, t, "Invalid type_id");
			return -EINVAL;
		}
		size = 0;
	}
	*resolved_id = id;
	*resolved_size = size;
	return 0;
}

int btf_modifier_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	u32 next_type_id = t->type;
	const struct btf_type *next_type = btf_type_by_id(env->btf, next_type_id);
	if (!next_type || btf_type_is_resolve_source_only(next_type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	// After a push this returns 0 without a pop. btf_resolve then works on the new top and calls
	// this function again from its start, where the next type is found resolved.
	int pushed = env_push_unresolved(env, next_type, next_type_id);
	if (pushed)
		return pushed < 0 ? pushed : 0;
	u32 id, size;
	int err = btf_ref_chain_end(env, t, next_type_id, false, &id, &size);
	if (err)
		return err;
	// The id stored is the end of the chain, not the next link. For a typedef of a const int the
	// const records the int and the typedef then takes the int from the const, so later lookups
	// need a single step.
	env_stack_pop_resolved(env, id, size);
	return 0;
}

// A pointer to a modifier that stands for a pointer not yet resolved resolves that pointer
// first, so that a cycle of pointers through modifiers is found.
int btf_ptr_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	u32 next_type_id = t->type;
	const struct btf *btf = env->btf;
	const struct btf_type *next_type = btf_type_by_id(btf, next_type_id);
	if (!next_type || btf_type_is_resolve_source_only(next_type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	// In pointer mode a struct behind the pointer is a sink, so its members are not walked here
	// and a list node that points to its own type does not count as a loop.
	int pushed = env_push_unresolved(env, next_type, next_type_id);
	if (pushed)
		return pushed < 0 ? pushed : 0;
	u32 id, size;
	int err = btf_ref_chain_end(env, t, next_type_id, false, &id, &size);
	if (err)
		return err;
	// What is stored is the id and size of the target. The size of the pointer itself comes from
	// btf_type_id_size, which answers sizeof(void *) without reading this entry.
	env_stack_pop_resolved(env, id, size);
	return 0;
}

int btf_modifier_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			      const struct btf_member *member, const struct btf_type *)
{
	u32 id = member->type;
	const struct btf_type *resolved = btf_type_id_resolve(env->btf, &id);
	// A forward declaration passes although it has no size; its own check_member then refuses it
	// with a log line.
	if (!resolved || (btf_type_nosize(resolved) && !btf_type_is_fwd(resolved))) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member");
		return -EINVAL;
	}
	struct btf_member resolved_member = *member;
	// The copy carries the resolved id because the check of the target kind may use it:
	// btf_array_check_member looks up the array's size by member->type, and the modifier's own
	// entry need not hold it.
	resolved_member.type = id;
	return btf_type_ops(resolved)->check_member(env, struct_type, &resolved_member, resolved);
}

int btf_modifier_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				    const struct btf_member *member, const struct btf_type *)
{
	u32 id = member->type;
	const struct btf_type *resolved = btf_type_id_resolve(env->btf, &id);
	if (!resolved || (btf_type_nosize(resolved) && !btf_type_is_fwd(resolved))) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member");
		return -EINVAL;
	}
	// The copied offset stays packed with its bitfield size, which the kflag check of the target
	// kind takes apart itself.
	struct btf_member resolved_member = *member;
	resolved_member.type = id;
	return btf_type_ops(resolved)->check_kflag_member(env, struct_type, &resolved_member, resolved);
}

int btf_ptr_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			 const struct btf_member *member, const struct btf_type *)
{
	return btf_sized_check_member(env, struct_type, member, member->offset, sizeof(void *));
}

int btf_ptr_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			       const struct btf_member *member, const struct btf_type *)
{
	return btf_sized_check_kflag_member(env, struct_type, member, sizeof(void *));
}

void btf_ref_type_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "type_id=%u", t->type);
}

void btf_show_resolved(const struct btf *btf, u32 type_id, void *data, u8 bits_offset, struct seq_file *m,
		       int depth)
{
	const struct btf_type *t = btf_type_id_resolve(btf, &type_id);
	// kind_ops has no entry for void, so it has to be caught before the call below.
	if (!t || btf_type_is_void(t)) {
		seq_puts(m, "<void>");
		return;
	}
	btf_type_ops(t)->seq_show(btf, t, type_id, data, bits_offset, m, depth);
}

void btf_modifier_seq_show(const struct btf *btf, const struct btf_type *, u32 type_id, void *data,
			   u8 bits_offset, struct seq_file *m, int depth)
{
	btf_show_resolved(btf, type_id, data, bits_offset, m, depth);
}

void btf_ptr_seq_show(const struct btf *, const struct btf_type *, u32, void *data, u8, struct seq_file *m, int)
{
	void *p;
	memcpy(&p, data, sizeof(p));
	seq_printf(m, "%p", p);
}

const struct btf_kind_operations modifier_ops = {
	.check_meta = btf_ref_type_check_meta,
	.resolve = btf_modifier_resolve,
	.check_member = btf_modifier_check_member,
	.check_kflag_member = btf_modifier_check_kflag_member,
	.log_details = btf_ref_type_log,
	.seq_show = btf_modifier_seq_show,
};

const struct btf_kind_operations ptr_ops = {
	.check_meta = btf_ref_type_check_meta,
	.resolve = btf_ptr_resolve,
	.check_member = btf_ptr_check_member,
	.check_kflag_member = btf_ptr_check_kflag_member,
	.log_details = btf_ref_type_log,
	.seq_show = btf_ptr_seq_show,
};

// FWD.
s32 btf_fwd_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	// vlen is tested by hand and not through btf_check_vlen_zero_kflag, because the kind flag has
	// a meaning here: it tells a forward union from a forward struct.
	if (btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen != 0");
		return -EINVAL;
	}
	if (t->type) {
		btf_verifier_log_type(env, t, "type != 0");
		return -EINVAL;
	}
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

void btf_fwd_type_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "%s", btf_type_kflag(t) ? "union" : "struct");
}

const struct btf_kind_operations fwd_ops = {
	.check_meta = btf_fwd_check_meta,
	.resolve = btf_df_resolve,
	.check_member = btf_df_check_member,
	.check_kflag_member = btf_df_check_kflag_member,
	.log_details = btf_fwd_type_log,
	.seq_show = btf_df_seq_show,
};

// ARRAY.
s32 btf_array_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = sizeof(struct btf_array);
	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	s32 err = btf_check_vlen_zero_kflag(env, t);
	if (err)
		return err;
	// An array states its element and index types in the btf_array and gets its size in
	// btf_array_resolve, so this field has to be zero.
	if (t->size) {
		btf_verifier_log_type(env, t, "size != 0");
		return -EINVAL;
	}
	const struct btf_array *array = btf_type_array(t);
	if (!array->type || array->type > BTF_MAX_TYPE) {
		btf_verifier_log_type(env, t, "Invalid elem");
		return -EINVAL;
	}
	if (!array->index_type || array->index_type > BTF_MAX_TYPE) {
		btf_verifier_log_type(env, t, "Invalid index");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

int btf_array_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_array *array = btf_type_array(v->t);
	const struct btf *btf = env->btf;

	// Each call starts over with the index type. After a push the finished type passes straight
	// through, so the index and the element are resolved one after the other without any position
	// being kept.
	u32 index_type_id = array->index_type;
	const struct btf_type *index_type = btf_type_by_id(btf, index_type_id);
	if (btf_type_nosize_or_null(index_type) || btf_type_is_resolve_source_only(index_type)) {
		btf_verifier_log_type(env, v->t, "Invalid index");
		return -EINVAL;
	}
	int pushed_index = env_push_unresolved(env, index_type, index_type_id);
	if (pushed_index)
		return pushed_index < 0 ? pushed_index : 0;
	// Replaces a typedef or const by the type behind it, so that the test below sees the int
	// itself.
	index_type = btf_type_id_size(btf, &index_type_id, nullptr);
	if (!index_type || !btf_type_is_int(index_type) || !btf_type_int_is_regular(index_type)) {
		btf_verifier_log_type(env, v->t, "Invalid index");
		return -EINVAL;
	}

	u32 elem_type_id = array->type;
	const struct btf_type *elem_type = btf_type_by_id(btf, elem_type_id);
	if (btf_type_nosize_or_null(elem_type) || btf_type_is_resolve_source_only(elem_type)) {
		btf_verifier_log_type(env, v->t, "Invalid elem");
		return -EINVAL;
	}
	int pushed_elem = env_push_unresolved(env, elem_type, elem_type_id);
	if (pushed_elem)
		return pushed_elem < 0 ? pushed_elem : 0;
	u32 elem_size = 0;
	elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);
	if (!elem_type) {
		btf_verifier_log_type(env, v->t, "Invalid elem");
		return -EINVAL;
	}
	// Elements are found at whole-byte steps of elem_size, so an int with a bit offset or an odd
	// width cannot be one.
	if (btf_type_is_int(elem_type) && !btf_type_int_is_regular(elem_type)) {
		btf_verifier_log_type(env, v->t, "Invalid array of int");
		return -EINVAL;
	}
	// The division tests the product before it is formed: 0x10000 elements of 0x10000 bytes would
	// wrap to 0. An array of 0 elements is accepted and has size 0.
	if (array->nelems && elem_size > U32_MAX / array->nelems) {
		btf_verifier_log_type(env, v->t, "Array size overflows U32_MAX");
		return -EINVAL;
	}
	// The id recorded is that of the element type, whereas a struct records its own id.
	env_stack_pop_resolved(env, elem_type_id, elem_size * array->nelems);
	return 0;
}

int btf_array_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			   const struct btf_member *member, const struct btf_type *)
{
	// Needs member->type to be the array's own id, with the array already resolved.
	// btf_struct_resolve sees to the second and btf_modifier_check_member to the first.
	return btf_sized_check_member(env, struct_type, member, member->offset,
				      env->btf->resolved_sizes[member->type]);
}

int btf_array_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				 const struct btf_member *member, const struct btf_type *)
{
	return btf_sized_check_kflag_member(env, struct_type, member, env->btf->resolved_sizes[member->type]);
}

void btf_array_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf_array *array = btf_type_array(t);
	btf_verifier_log(env, "type_id=%u index_type_id=%u nr_elems=%u", array->type, array->index_type,
			 array->nelems);
}

void btf_array_seq_show(const struct btf *btf, const struct btf_type *t, u32, void *data, u8, struct seq_file *m,
			int depth)
{
	const struct btf_array *array = btf_type_array(t);
	u32 elem_type_id = array->type;
	u32 elem_size = 0;
	// Gives the element's type with its modifiers removed and the step between elements in one
	// call, so an array of const int prints like an array of int.
	const struct btf_type *elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);
	seq_puts(m, "[");
	for (u32 i = 0; elem_type && i < array->nelems; i++) {
		// A full buffer is shown again larger; nothing more fits now.
		if (seq_has_overflowed(m))
			break;
		if (i)
			seq_puts(m, ",");
		btf_type_ops(elem_type)->seq_show(btf, elem_type, elem_type_id, (u8 *)data + (size_t)i * elem_size, 0, m,
						  depth + 1);
	}
	seq_puts(m, "]");
}

const struct btf_kind_operations array_ops = {
	.check_meta = btf_array_check_meta,
	.resolve = btf_array_resolve,
	.check_member = btf_array_check_member,
	.check_kflag_member = btf_array_check_kflag_member,
	.log_details = btf_array_log,
	.seq_show = btf_array_seq_show,
};

// STRUCT and UNION.
s32 btf_struct_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	bool is_union = btf_type_kind(t) == BTF_KIND_UNION;
	const struct btf *btf = env->btf;
	// vlen has 16 bits, so at most 65535 * 12 = 786420 bytes are needed, which the signed return
	// value can hold.
	u32 meta_needed = btf_type_vlen(t) * (u32)sizeof(struct btf_member);
	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (t->name_off && !btf_name_valid_identifier(btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	// Logged ahead of the loop, so that the member lines appear below the line of their struct.
	btf_verifier_log_type(env, t, nullptr);
	u32 struct_size = t->size;
	u32 last_offset = 0;
	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		if (!btf_name_offset_valid(btf, member->name_off)) {
			btf_verifier_log_member(env, t, member, "Invalid member name_offset:%u", member->name_off);
			return -EINVAL;
		}
		if (member->name_off && !btf_name_valid_identifier(btf, member->name_off)) {
			btf_verifier_log_member(env, t, member, "Invalid name");
			return -EINVAL;
		}
		if (!member->type || member->type > BTF_MAX_TYPE) {
			btf_verifier_log_member(env, t, member, "Invalid type_id");
			return -EINVAL;
		}
		u32 offset = btf_member_bit_offset(t, member);
		if (is_union && offset) {
			btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
			return -EINVAL;
		}
		// Members must come in the order of their offsets. Equal offsets are allowed, which
		// bitfield size and type do not change.
		if (last_offset > offset) {
			btf_verifier_log_member(env, t, member, "Invalid member bits_offset");
			return -EINVAL;
		}
		// Looks at where the member starts and no further: its size is not known until the type
		// pass, where check_member tests the end. A start exactly at the struct's size passes, as
		// a zero-length array at the end needs.
		if (bits_roundup_bytes(offset) > struct_size) {
			btf_verifier_log_member(env, t, member, "Member bits_offset exceeds its struct size");
			return -EINVAL;
		}
		btf_verifier_log_member(env, t, member, nullptr);
		last_offset = offset;
	}
	return (s32)meta_needed;
}

int btf_struct_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	// The member pushed last time is resolved now; it is checked on this pass.
	u16 i = v->next_member ? (u16)(v->next_member - 1) : 0;
	const struct btf_member *member = btf_type_member(t) + i;
	for (; i < btf_type_vlen(t); i++, member++) {
		u32 member_type_id = member->type;
		const struct btf_type *member_type = btf_type_by_id(btf, member_type_id);
		if (btf_type_nosize_or_null(member_type) || btf_type_is_resolve_source_only(member_type)) {
			btf_verifier_log_member(env, t, member, "Invalid member");
			return -EINVAL;
		}
		// Has to be noted before the push, because env_stack_set_next_member writes to the top of
		// the stack and a push puts another type there. For member 2 it stores 3; on the next call
		// the loop starts again at 2, finds the type resolved and checks the member.
		env_stack_set_next_member(env, (u16)(i + 1));
		int pushed = env_push_unresolved(env, member_type, member_type_id);
		if (pushed)
			return pushed < 0 ? pushed : 0;
		// The checks run after the member's type is settled, since those of modifiers and arrays
		// read resolved_ids and resolved_sizes.
		const struct btf_kind_operations *ops = btf_type_ops(member_type);
		int err = btf_type_kflag(t) ? ops->check_kflag_member(env, t, member, member_type)
					    : ops->check_member(env, t, member, member_type);
		if (err)
			return err;
	}
	// A struct stands for itself, so its own id and size go into the tables, and btf_resolve_valid
	// compares them with the record.
	env_stack_pop_resolved(env, v->type_id, t->size);
	return 0;
}

int btf_struct_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			    const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_sized_check_member(env, struct_type, member, member->offset, member_type->size);
}

int btf_struct_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				  const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_sized_check_kflag_member(env, struct_type, member, member_type->size);
}

void btf_struct_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "size=%u vlen=%u", t->size, btf_type_vlen(t));
}

void btf_struct_seq_show(const struct btf *btf, const struct btf_type *t, u32, void *data, u8, struct seq_file *m,
			 int depth)
{
	if (depth >= SHOW_MAX_DEPTH) {
		seq_puts(m, "...");
		return;
	}
	const char *separator = btf_type_kind(t) == BTF_KIND_UNION ? "|" : ",";
	seq_puts(m, "{");
	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		if (seq_has_overflowed(m))
			break;
		if (i)
			seq_puts(m, separator);
		const struct btf_type *member_type = btf_type_by_id(btf, member->type);
		u32 member_offset = btf_member_bit_offset(t, member);
		u32 bitfield_size = btf_member_bitfield_size(t, member);
		u32 bytes_offset = bits_rounddown_bytes(member_offset);
		// A member that starts inside a byte hands its kind's printer the remaining 0 to 7 bits,
		// while the data pointer is moved by whole bytes.
		u8 bits8_offset = (u8)bits_per_byte_masked(member_offset);
		// A member with a bitfield size is printed from its bits alone, in hex, whatever its type;
		// an enum bitfield therefore shows no name.
		if (bitfield_size)
			btf_bitfield_seq_show((u8 *)data + bytes_offset, bits8_offset, (u8)bitfield_size, m);
		else
			btf_type_ops(member_type)->seq_show(btf, member_type, member->type, (u8 *)data + bytes_offset,
							    bits8_offset, m, depth + 1);
	}
	seq_puts(m, "}");
}

const struct btf_kind_operations struct_ops = {
	.check_meta = btf_struct_check_meta,
	.resolve = btf_struct_resolve,
	.check_member = btf_struct_check_member,
	.check_kflag_member = btf_struct_check_kflag_member,
	.log_details = btf_struct_log,
	.seq_show = btf_struct_seq_show,
};

// ENUM.
int btf_enum_check_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			  const struct btf_member *member, const struct btf_type *member_type)
{
	return btf_sized_check_member(env, struct_type, member, member->offset, member_type->size);
}

int btf_enum_check_kflag_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
				const struct btf_member *member, const struct btf_type *)
{
	u32 struct_bits_off = BTF_MEMBER_BIT_OFFSET(member->offset);
	u32 nr_bits = BTF_MEMBER_BITFIELD_SIZE(member->offset);
	if (!nr_bits) {
		if (bits_per_byte_masked(struct_bits_off)) {
			btf_verifier_log_member(env, struct_type, member, "Member is not byte aligned");
			return -EINVAL;
		}
		nr_bits = (u32)sizeof(int) * 8;
	} else if (nr_bits > sizeof(int) * 8) {
		btf_verifier_log_member(env, struct_type, member, "Invalid member bitfield_size");
		return -EINVAL;
	}
	// The packed bit offset has 24 bits and nr_bits is at most 32 here, so the sum cannot wrap.
	u32 bytes_end = bits_roundup_bytes(struct_bits_off + nr_bits);
	if (struct_type->size < bytes_end) {
		btf_verifier_log_member(env, struct_type, member, "Member exceeds struct_size");
		return -EINVAL;
	}
	return 0;
}

s32 btf_enum_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	const struct btf *btf = env->btf;
	u16 nr_enums = btf_type_vlen(t);
	u32 meta_needed = nr_enums * (u32)sizeof(struct btf_enum);
	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (t->size != 1 && t->size != 2 && t->size != 4 && t->size != 8) {
		btf_verifier_log_type(env, t, "Unexpected size");
		return -EINVAL;
	}
	if (t->name_off && !btf_name_valid_identifier(btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	const struct btf_enum *enums = btf_type_enum(t);
	for (u16 i = 0; i < nr_enums; i++) {
		// Tested separately from the name so that the log can give the bad offset; the name test
		// below then reads from inside the string section.
		if (!btf_name_offset_valid(btf, enums[i].name_off)) {
			btf_verifier_log(env, "\tInvalid name_offset:%u\n", enums[i].name_off);
			return -EINVAL;
		}
		if (!enums[i].name_off || !btf_name_valid_identifier(btf, enums[i].name_off)) {
			btf_verifier_log_type(env, t, "Invalid name");
			return -EINVAL;
		}
		btf_verifier_log(env, "\t%.*s val=%d\n", LOG_NAME_MAX, btf->strings + enums[i].name_off, enums[i].val);
	}
	return (s32)meta_needed;
}

void btf_enum_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "size=%u vlen=%u", t->size, btf_type_vlen(t));
}

// The value is read with the enum's own size (at most its low 32 bits), so that a one- or
// two-byte enum is not read past its end; an enumerator matches on those bytes.
void btf_enum_seq_show(const struct btf *btf, const struct btf_type *t, u32, void *data, u8, struct seq_file *m,
		       int)
{
	u32 nbytes = min_t(u32, t->size, 4);
	u32 raw = 0;
	memcpy(&raw, data, nbytes);
	// Four bytes need a case of their own, as shifting a 32-bit 1 by 32 is undefined. For a
	// one-byte enum the mask is 0xff, so an enumerator of -1 becomes 0xff and matches a stored
	// byte of 0xff.
	u32 mask = nbytes == 4 ? U32_MAX : (1U << (nbytes * 8)) - 1;
	const struct btf_enum *enums = btf_type_enum(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++) {
		if (((u32)enums[i].val & mask) == raw) {
			seq_printf(m, "%s", btf_name_by_offset(btf, enums[i].name_off));
			return;
		}
	}
	// A value without an enumerator is printed as a number, signed when four bytes were read and
	// unsigned for the smaller sizes.
	if (nbytes == 4)
		seq_printf(m, "%d", (s32)raw);
	else
		seq_printf(m, "%u", raw);
}

const struct btf_kind_operations enum_ops = {
	.check_meta = btf_enum_check_meta,
	.resolve = btf_df_resolve,
	.check_member = btf_enum_check_member,
	.check_kflag_member = btf_enum_check_kflag_member,
	.log_details = btf_enum_log,
	.seq_show = btf_enum_seq_show,
};

// FUNC_PROTO and FUNC.
s32 btf_func_proto_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	// The parameters are measured here and no more. Their names and types wait for
	// btf_func_proto_check, since they may refer to records that come later.
	u32 meta_needed = btf_type_vlen(t) * (u32)sizeof(struct btf_param);
	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	if (t->name_off) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

void btf_func_proto_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf_param *args = btf_type_params(t);
	u16 nr_args = btf_type_vlen(t);
	btf_verifier_log(env, "return=%u args=(", t->type);
	if (!nr_args) {
		btf_verifier_log(env, "void");
		goto done;
	}
	if (nr_args == 1 && !args[0].type) {
		btf_verifier_log(env, "vararg");
		goto done;
	}
	btf_verifier_log(env, "%u %.*s", args[0].type, LOG_NAME_MAX, btf_name_for_log(env->btf, args[0].name_off));
	// Stops before the last parameter, which is handled apart because type 0 there stands for
	// variable arguments.
	for (u16 i = 1; i + 1 < nr_args; i++)
		btf_verifier_log(env, ", %u %.*s", args[i].type, LOG_NAME_MAX,
				 btf_name_for_log(env->btf, args[i].name_off));
	if (nr_args > 1) {
		const struct btf_param *last = &args[nr_args - 1];
		if (last->type)
			btf_verifier_log(env, ", %u %.*s", last->type, LOG_NAME_MAX,
					 btf_name_for_log(env->btf, last->name_off));
		else
			btf_verifier_log(env, ", vararg");
	}
done:
	btf_verifier_log(env, ")");
}

const struct btf_kind_operations func_proto_ops = {
	.check_meta = btf_func_proto_check_meta,
	.resolve = btf_df_resolve,
	// A prototype is never a member; the struct check refuses it before asking.
	.check_member = btf_df_check_member,
	.check_kflag_member = btf_df_check_kflag_member,
	.log_details = btf_func_proto_log,
	.seq_show = btf_df_seq_show,
};

s32 btf_func_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	// What the function's type refers to is checked in btf_func_check, when the whole table is
	// known.
	if (!t->name_off || !btf_name_valid_identifier(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	s32 err = btf_check_vlen_zero_kflag(env, t);
	if (err)
		return err;
	btf_verifier_log_type(env, t, nullptr);
	return 0;
}

const struct btf_kind_operations func_ops = {
	.check_meta = btf_func_check_meta,
	.resolve = btf_df_resolve,
	.check_member = btf_df_check_member,
	.check_kflag_member = btf_df_check_kflag_member,
	.log_details = btf_ref_type_log,
	.seq_show = btf_df_seq_show,
};

// VAR.
s32 btf_var_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = sizeof(struct btf_var);
	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	s32 err = btf_check_vlen_zero_kflag(env, t);
	if (err)
		return err;
	// The section rule is used for the name, so a dot is allowed in a variable's name but not in
	// that of a struct or function.
	if (!t->name_off || !btf_name_valid_section(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	if (!t->type || t->type > BTF_MAX_TYPE) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	const struct btf_var *var = btf_type_var(t);
	if (var->linkage != BTF_VAR_STATIC && var->linkage != BTF_VAR_GLOBAL_ALLOCATED) {
		btf_verifier_log_type(env, t, "Linkage not supported");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	return (s32)meta_needed;
}

int btf_var_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	u32 next_type_id = t->type;
	const struct btf_type *next_type = btf_type_by_id(btf, next_type_id);
	// A variable cannot stand for another variable or a section. This also keeps the chain from a
	// variable down to modifiers, pointers and types with data.
	if (!next_type || btf_type_is_resolve_source_only(next_type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	int pushed = env_push_unresolved(env, next_type, next_type_id);
	if (pushed)
		return pushed < 0 ? pushed : 0;
	u32 id, size;
	// The true asks for a sized end, because a variable occupies storage.
	int err = btf_ref_chain_end(env, t, next_type_id, true, &id, &size);
	if (err)
		return err;
	env_stack_pop_resolved(env, id, size);
	return 0;
}

void btf_var_log(struct btf_verifier_env *env, const struct btf_type *t)
{
	btf_verifier_log(env, "type_id=%u linkage=%u", t->type, btf_type_var(t)->linkage);
}

void btf_var_seq_show(const struct btf *btf, const struct btf_type *, u32 type_id, void *data, u8 bits_offset,
		      struct seq_file *m, int depth)
{
	btf_show_resolved(btf, type_id, data, bits_offset, m, depth);
}

const struct btf_kind_operations var_ops = {
	.check_meta = btf_var_check_meta,
	.resolve = btf_var_resolve,
	.check_member = btf_df_check_member,
	.check_kflag_member = btf_df_check_kflag_member,
	.log_details = btf_var_log,
	.seq_show = btf_var_seq_show,
};

// DATASEC.
s32 btf_datasec_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	u32 meta_needed = btf_type_vlen(t) * (u32)sizeof(struct btf_var_secinfo);
	if (btf_meta_short(env, t, meta_left, meta_needed))
		return -EINVAL;
	// Unlike a struct, a section has to have at least one entry and a size above 0.
	if (!btf_type_vlen(t)) {
		btf_verifier_log_type(env, t, "vlen == 0");
		return -EINVAL;
	}
	if (!t->size) {
		btf_verifier_log_type(env, t, "size == 0");
		return -EINVAL;
	}
	if (btf_type_kflag(t)) {
		btf_verifier_log_type(env, t, "Invalid btf_info kind_flag");
		return -EINVAL;
	}
	if (!t->name_off || !btf_name_valid_section(env->btf, t->name_off)) {
		btf_verifier_log_type(env, t, "Invalid name");
		return -EINVAL;
	}
	btf_verifier_log_type(env, t, nullptr);
	u32 sum = 0;
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		if (!vsi->type || vsi->type > BTF_MAX_TYPE) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid type_id");
			return -EINVAL;
		}
		// sum is the end of the entry before, so entries have to be listed by rising offset. After
		// one at offset 0 with size 4 the next may start at 4 or later, and one at offset 2 is
		// refused.
		if (vsi->offset < sum || vsi->offset >= t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid offset");
			return -EINVAL;
		}
		if (!vsi->size || vsi->size > t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid size");
			return -EINVAL;
		}
		u32 end = vsi->offset + vsi->size;
		if (end > t->size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid offset+size");
			return -EINVAL;
		}
		btf_verifier_log_vsi(env, t, vsi, nullptr);
		sum = end;
	}
	return (s32)meta_needed;
}

int btf_datasec_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf *btf = env->btf;
	// Continues with the entry whose variable was pushed last, by the same rule as in
	// btf_struct_resolve.
	u16 i = v->next_member ? (u16)(v->next_member - 1) : 0;
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t) + i;
	for (; i < btf_type_vlen(t); i++, vsi++) {
		u32 var_type_id = vsi->type;
		const struct btf_type *var_type = btf_type_by_id(btf, var_type_id);
		if (!var_type || !btf_type_is_var(var_type)) {
			btf_verifier_log_vsi(env, t, vsi, "Not a VAR kind member");
			return -EINVAL;
		}
		env_stack_set_next_member(env, (u16)(i + 1));
		int pushed = env_push_unresolved(env, var_type, var_type_id);
		if (pushed)
			return pushed < 0 ? pushed : 0;
		u32 type_id = var_type->type;
		u32 type_size = 0;
		if (!btf_type_id_size(btf, &type_id, &type_size)) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid type");
			return -EINVAL;
		}
		// The room given to a variable may exceed its type but not fall short of it: for a 4-byte
		// int a size of 8 passes and a size of 2 is refused.
		if (vsi->size < type_size) {
			btf_verifier_log_vsi(env, t, vsi, "Invalid size");
			return -EINVAL;
		}
	}
	env_stack_pop_resolved(env, v->type_id, t->size);
	return 0;
}

void btf_datasec_seq_show(const struct btf *btf, const struct btf_type *t, u32, void *data, u8,
			  struct seq_file *m, int depth)
{
	seq_printf(m, "section (\"%s\") = {", btf_name_by_offset(btf, t->name_off));
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		if (seq_has_overflowed(m))
			break;
		if (i)
			seq_puts(m, ",");
		const struct btf_type *var = btf_type_by_id(btf, vsi->type);
		// data is the start of the section's storage; a variable is found at its entry's offset
		// within it.
		btf_type_ops(var)->seq_show(btf, var, vsi->type, (u8 *)data + vsi->offset, 0, m, depth + 1);
	}
	seq_puts(m, "}");
}

const struct btf_kind_operations datasec_ops = {
	.check_meta = btf_datasec_check_meta,
	.resolve = btf_datasec_resolve,
	.check_member = btf_df_check_member,
	.check_kflag_member = btf_df_check_kflag_member,
	.log_details = btf_struct_log,
	.seq_show = btf_datasec_seq_show,
};

// The order must match the kind numbers, as in btf_kind_str. Slot 0 stays null, and btf_check_meta
// refuses kind 0 before it looks here. Struct and union share one set of operations, and so do
// typedef, volatile, const and restrict.
const struct btf_kind_operations *const kind_ops[NR_BTF_KINDS] = {
	nullptr,      &int_ops,	     &ptr_ops,	    &array_ops,	  &struct_ops, &struct_ops,     &enum_ops, &fwd_ops,
	&modifier_ops, &modifier_ops, &modifier_ops, &modifier_ops, &func_ops,   &func_proto_ops, &var_ops,  &datasec_ops,
};

// The meta pass.
s32 btf_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 meta_left)
{
	// Each test here guards the next step: the length before the record is read, the info bits and
	// the kind before the table lookup, the name offset before check_meta, whose log lines print
	// the name.
	if (meta_left < sizeof(*t)) {
		btf_verifier_log_line(env, "[%u] meta_left:%u meta_needed:%zu", env->log_type_id, meta_left,
				      sizeof(*t));
		return -EINVAL;
	}
	meta_left -= sizeof(*t);
	if (t->info & ~BTF_INFO_MASK) {
		btf_verifier_log_line(env, "[%u] Invalid btf_info:%x", env->log_type_id, t->info);
		return -EINVAL;
	}
	if (btf_type_kind(t) == BTF_KIND_UNKN) {
		btf_verifier_log_line(env, "[%u] Invalid kind:%u", env->log_type_id, btf_type_kind(t));
		return -EINVAL;
	}
	if (!btf_name_offset_valid(env->btf, t->name_off)) {
		btf_verifier_log_line(env, "[%u] Invalid name_offset:%u", env->log_type_id, t->name_off);
		return -EINVAL;
	}
	s32 var_meta_size = btf_type_ops(t)->check_meta(env, t, meta_left);
	if (var_meta_size < 0)
		return var_meta_size;
	// The full length of the record, by which the caller steps on: 12 + 4 = 16 for an int, 12 + 3
	// * 12 = 48 for a struct of three members.
	return (s32)sizeof(*t) + var_meta_size;
}

int btf_check_all_metas(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *hdr = &btf->hdr;
	u8 *cur = (u8 *)btf->nohdr_data + hdr->type_off;
	u8 *end = cur + hdr->type_len;
	env->log_type_id = 1;
	while (cur < end) {
		auto *t = (struct btf_type *)cur;
		s32 meta_size = btf_check_meta(env, t, (u32)(end - cur));
		if (meta_size < 0)
			return meta_size;
		// A record enters the table after it has passed, and its position there is its id.
		// log_type_id starts at 1 and rises with each record, so it matches the id that is given
		// out here.
		int err = btf_add_type(env, t);
		if (err)
			return err;
		cur += meta_size;
		env->log_type_id++;
	}
	return 0;
}

// The type pass.
bool btf_resolve_valid(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	struct btf *btf = env->btf;
	if (!env_type_is_resolved(env, type_id))
		return false;
	// A cross-check of what the resolve callbacks stored. A struct or section must have recorded
	// itself, with the size in its record.
	if (btf_type_is_struct(t) || btf_type_is_datasec(t))
		return btf->resolved_ids[type_id] == type_id && btf->resolved_sizes[type_id] == t->size;
	if (btf_type_is_modifier(t) || btf_type_is_ptr(t) || btf_type_is_var(t)) {
		u32 id = type_id;
		const struct btf_type *resolved = btf_type_id_resolve(btf, &id);
		// A chain must not end at another modifier, a variable or a section, because lookups take
		// one step and no more. For a variable the end must also have a size.
		return resolved && !btf_type_is_modifier(resolved) && !btf_type_is_var(resolved) &&
		       !btf_type_is_datasec(resolved) && (!btf_type_is_var(t) || !btf_type_nosize(resolved));
	}
	if (btf_type_is_array(t)) {
		const struct btf_array *array = btf_type_array(t);
		u32 elem_type_id = array->type;
		u32 elem_size = 0;
		const struct btf_type *elem_type = btf_type_id_size(btf, &elem_type_id, &elem_size);
		// The product is formed again in 64 bits and compared with the stored size, so a wrapped
		// value would not match.
		return elem_type && !btf_type_is_modifier(elem_type) &&
		       (u64)array->nelems * elem_size == btf->resolved_sizes[type_id];
	}
	return false;
}

int btf_resolve(struct btf_verifier_env *env, const struct btf_type *t, u32 type_id)
{
	// btf_func_proto_check calls this in the middle of its own record, whose id has to be back in
	// place for the messages that follow.
	u32 save_log_type_id = env->log_type_id;
	env->resolve_mode = RESOLVE_TBD;
	env->top_stack = 0;
	int err = env_stack_push(env, t, type_id);
	const struct resolve_vertex *v;
	// Runs until the stack is empty. For a struct with a const int member the struct is pushed,
	// then the const; the const pops with the int's id, and the struct is called again, checks the
	// member and pops.
	while (!err && (v = env_stack_peak(env))) {
		env->log_type_id = v->type_id;
		err = btf_type_ops(v->t)->resolve(env, v);
	}
	// The messages below are about the type that the walk began with. The stack's own errors,
	// -E2BIG and -EEXIST, arrive here unlogged, whereas the callbacks log their refusals where
	// they find them.
	env->log_type_id = type_id;
	if (err == -E2BIG)
		btf_verifier_log_type(env, t, "Exceeded max resolving depth:%u", MAX_RESOLVE_DEPTH);
	else if (err == -EEXIST) {
		// A loop is a fault of the blob's format like any other.
		btf_verifier_log_type(env, t, "Loop detected");
		err = -EINVAL;
	}
	if (!err && !btf_resolve_valid(env, t, type_id)) {
		btf_verifier_log_type(env, t, "Invalid resolve state");
		err = -EINVAL;
	}
	env->log_type_id = save_log_type_id;
	return err;
}

int btf_func_proto_check(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf *btf = env->btf;
	u32 ret_type_id = t->type;
	// Type 0 as the return type is void and needs no further check.
	if (ret_type_id) {
		const struct btf_type *ret_type = btf_type_by_id(btf, ret_type_id);
		if (!ret_type) {
			btf_verifier_log_type(env, t, "Invalid return type");
			return -EINVAL;
		}
		// A type with a higher id has not had its turn in btf_check_all_types, so it is resolved
		// on demand; btf_type_id_size can follow a modifier just after that.
		if (btf_type_needs_resolve(ret_type) && !env_type_is_resolved(env, ret_type_id)) {
			int err = btf_resolve(env, ret_type, ret_type_id);
			if (err)
				return err;
		}
		if (!btf_type_id_size(btf, &ret_type_id, nullptr)) {
			btf_verifier_log_type(env, t, "Invalid return type");
			return -EINVAL;
		}
	}
	u16 nr_args = btf_type_vlen(t);
	if (!nr_args)
		return 0;
	const struct btf_param *args = btf_type_params(t);
	// A last parameter of type 0 marks a variable argument list.
	if (!args[nr_args - 1].type) {
		// The marker for variable arguments has neither type nor name, so a name with type 0 is
		// refused.
		if (args[nr_args - 1].name_off) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", nr_args);
			return -EINVAL;
		}
		// Takes the marker out of the loop below: for (int, ...) vlen is 2 and one parameter is
		// checked.
		nr_args--;
	}
	for (u16 i = 0; i < nr_args; i++) {
		u32 arg_type_id = args[i].type;
		const struct btf_type *arg_type = btf_type_by_id(btf, arg_type_id);
		if (!arg_type || btf_type_is_resolve_source_only(arg_type)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
		if (args[i].name_off && !btf_name_valid_identifier(btf, args[i].name_off)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
		if (btf_type_needs_resolve(arg_type) && !env_type_is_resolved(env, arg_type_id)) {
			int err = btf_resolve(env, arg_type, arg_type_id);
			if (err)
				return err;
		}
		// A parameter of type 0 in front of the last one is refused here, because void has no
		// size.
		if (!btf_type_id_size(btf, &arg_type_id, nullptr)) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
	}
	return 0;
}

int btf_func_check(struct btf_verifier_env *env, const struct btf_type *t)
{
	// The prototype has to be named directly; a typedef of one is not followed.
	const struct btf_type *proto_type = btf_type_by_id(env->btf, t->type);
	if (!proto_type || !btf_type_is_func_proto(proto_type)) {
		btf_verifier_log_type(env, t, "Invalid type_id");
		return -EINVAL;
	}
	const struct btf_param *args = btf_type_params(proto_type);
	for (u16 i = 0; i < btf_type_vlen(proto_type); i++) {
		// A prototype on its own may leave parameter names out, but one used by a function may
		// not, except for the marker for variable arguments. The prototype may come later in the
		// table than the function, so this relies on the meta pass alone.
		if (!args[i].name_off && args[i].type) {
			btf_verifier_log_type(env, t, "Invalid arg#%u", i + 1);
			return -EINVAL;
		}
	}
	return 0;
}

int btf_check_all_types(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	// One entry more than there are types, so that the tables can be indexed by id with void at 0.
	u32 n = btf->nr_types + 1;
	btf->resolved_ids = (u32 *)kvzalloc(n * sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	btf->resolved_sizes = (u32 *)kvzalloc(n * sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	env->visit_states = (u8 *)kvzalloc(n, GFP_KERNEL | __GFP_NOWARN);
	// Nothing is freed here when one of the three fails: btf_parse releases what was allocated on
	// its error path.
	if (!btf->resolved_ids || !btf->resolved_sizes || !env->visit_states)
		return -ENOMEM;
	env->phase = CHECK_TYPE;
	for (u32 type_id = 1; type_id <= btf->nr_types; type_id++) {
		const struct btf_type *t = btf->types[type_id];
		env->log_type_id = type_id;
		int err = 0;
		// Types that were resolved on the way to an earlier one are passed over.
		if (btf_type_needs_resolve(t) && !env_type_is_resolved(env, type_id))
			err = btf_resolve(env, t, type_id);
		else if (btf_type_is_func_proto(t))
			err = btf_func_proto_check(env, t);
		else if (btf_type_is_func(t))
			err = btf_func_check(env, t);
		if (err)
			return err;
	}
	return 0;
}

// Header and sections.
int btf_parse_hdr(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	u32 btf_data_size = btf->data_size;
	// The fields up to and including hdr_len must be present before it can be read.
	if (btf_data_size < offsetof(struct btf_header, type_off)) {
		btf_verifier_log_line(env, "hdr_len not found");
		return -EINVAL;
	}
	// The blob itself may sit unaligned (see btf_parse): its header is copied out.
	u32 hdr_len;
	memcpy(&hdr_len, (const u8 *)btf->data + offsetof(struct btf_header, hdr_len), sizeof(hdr_len));
	if (btf_data_size < hdr_len) {
		btf_verifier_log_line(env, "btf_header not found");
		return -EINVAL;
	}
	// A header longer than ours is accepted when what we do not know of it is zero.
	if (hdr_len > sizeof(btf->hdr)) {
		const u8 *expected_zero = (const u8 *)btf->data + sizeof(btf->hdr);
		for (u32 i = 0; i < hdr_len - sizeof(btf->hdr); i++) {
			if (expected_zero[i]) {
				btf_verifier_log_line(env, "Unsupported btf_header");
				return -E2BIG;
			}
		}
	}
	// A header shorter than this struct leaves the fields it lacks at zero.
	memset(&btf->hdr, 0, sizeof(btf->hdr));
	memcpy(&btf->hdr, btf->data, min_t(u32, hdr_len, sizeof(btf->hdr)));
	const struct btf_header *hdr = &btf->hdr;
	btf_verifier_log_hdr(env, btf_data_size);
	if (hdr->magic != BTF_MAGIC) {
		btf_verifier_log_line(env, "Invalid magic");
		return -EINVAL;
	}
	if (hdr->version != BTF_VERSION) {
		btf_verifier_log_line(env, "Unsupported version");
		return -ENOTSUPP;
	}
	if (hdr->flags) {
		btf_verifier_log_line(env, "Unsupported flags");
		return -ENOTSUPP;
	}
	if (btf_data_size == hdr->hdr_len) {
		btf_verifier_log_line(env, "No data");
		return -EINVAL;
	}
	return 0;
}

int btf_check_sec_info(struct btf_verifier_env *env, u32 btf_data_size)
{
	const struct btf_header *hdr = &env->btf->hdr;
	struct {
		u32 off, len;
	} secs[2] = {{hdr->type_off, hdr->type_len}, {hdr->str_off, hdr->str_len}};
	// Sorted by offset, so that the loop can demand that each section starts exactly where the one
	// before ended.
	if (secs[1].off < secs[0].off) {
		auto tmp = secs[0];
		secs[0] = secs[1];
		secs[1] = tmp;
	}
	// Section offsets count from the end of the header. With a total of 100, types at 0 with
	// length 60 and strings at 60 with length 40 pass; strings at 64 would leave a gap and strings
	// at 56 would overlap.
	u32 total = btf_data_size - hdr->hdr_len;
	u32 expected_total = 0;
	for (auto &sec : secs) {
		if (sec.off > total) {
			btf_verifier_log_line(env, "Invalid section offset");
			return -EINVAL;
		}
		if (expected_total < sec.off) {
			btf_verifier_log_line(env, "Unsupported section found");
			return -EINVAL;
		}
		if (expected_total > sec.off) {
			btf_verifier_log_line(env, "Section overlap found");
			return -EINVAL;
		}
		// Compared with what is left and not with a sum, so the addition below cannot wrap.
		if (sec.len > total - expected_total) {
			btf_verifier_log_line(env, "Total section length too long");
			return -EINVAL;
		}
		expected_total += sec.len;
	}
	if (expected_total != total) {
		btf_verifier_log_line(env, "Unsupported section found");
		return -EINVAL;
	}
	return 0;
}

int btf_parse_str_sec(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *hdr = &btf->hdr;
	const char *start = (const char *)btf->nohdr_data + hdr->str_off;
	const char *end = start + hdr->str_len;
	if (end != (const char *)btf->data + btf->data_size) {
		btf_verifier_log_line(env, "String section is not at the end");
		return -EINVAL;
	}
	// The length is tested first, as end[-1] would lie outside an empty section. A zero first byte
	// makes offset 0 the empty name, and a zero last byte ends every string inside the section, so
	// a name printed from a valid offset does not run past the blob.
	if (!hdr->str_len || hdr->str_len - 1 > BTF_MAX_STR_LEN - 1 || start[0] || end[-1]) {
		btf_verifier_log_line(env, "Invalid string section");
		return -EINVAL;
	}
	btf->strings = start;
	return 0;
}

int btf_parse_type_sec(struct btf_verifier_env *env)
{
	const struct btf_header *hdr = &env->btf->hdr;
	// btf_parse has put the end of the header on a 4-byte boundary, so an aligned type_off aligns
	// the first record. The rest follow, as all record sizes are multiples of 4.
	if (hdr->type_off & (sizeof(u32) - 1)) {
		btf_verifier_log_line(env, "Unaligned type_off");
		return -EINVAL;
	}
	if (!hdr->type_len) {
		btf_verifier_log_line(env, "No type found");
		return -EINVAL;
	}
	// The type pass looks up ids in both directions and reads record data without length tests, so
	// the whole section has to pass the meta check first.
	int err = btf_check_all_metas(env);
	if (err)
		return err;
	return btf_check_all_types(env);
}

} // namespace

namespace btf_impl {

// Also used for a btf that btf_parse gave up halfway, whose tables may still be null.
void btf_free(struct btf *btf)
{
	kvfree(btf->types);
	kvfree(btf->resolved_sizes);
	kvfree(btf->resolved_ids);
	// data may point up to 3 bytes into its allocation, and data_pad leads back to the start. The
	// test keeps the subtraction away from a null pointer.
	if (btf->data)
		kvfree((u8 *)btf->data - btf->data_pad);
	kfree(btf);
}

} // namespace btf_impl

struct btf *btf_parse(void __user *btf_data, u32 btf_data_size, u32 log_level, char __user *log_ubuf, u32 log_size)
{
	if (btf_data_size > BTF_MAX_SIZE)
		return (struct btf *)ERR_PTR(-E2BIG);
	auto *env = (struct btf_verifier_env *)kzalloc(sizeof(struct btf_verifier_env), GFP_KERNEL | __GFP_NOWARN);
	if (!env)
		return (struct btf *)ERR_PTR(-ENOMEM);
	struct bpf_verifier_log *log = &env->log;
	int err = 0;
	struct btf *btf = nullptr;
	// Any one of the three arguments asks for a log, and then all of them must be usable: a level
	// above 0, a buffer, and a length from 128 to UINT_MAX >> 8.
	if (log_level || log_ubuf || log_size) {
		log->level = log_level;
		log->ubuf = log_ubuf;
		log->len_total = log_size;
		if (log->len_total < 128 || log->len_total > UINT_MAX >> 8 || !log->level || !log->ubuf) {
			err = -EINVAL;
			goto errout;
		}
	}
	btf = (struct btf *)kzalloc(sizeof(*btf), GFP_KERNEL | __GFP_NOWARN);
	if (!btf) {
		err = -ENOMEM;
		goto errout;
	}
	env->btf = btf;
	// The 3 extra bytes leave room for the largest shift below. The size limit above keeps the sum
	// from wrapping.
	btf->data = kvmalloc(btf_data_size + 3, GFP_KERNEL | __GFP_NOWARN);
	if (!btf->data) {
		err = -ENOMEM;
		goto errout;
	}
	btf->data_size = btf_data_size;
	// User space is read once. The checks and all later reads work on this copy, so a change to
	// the user's buffer has no effect.
	if (copy_from_user(btf->data, btf_data, btf_data_size)) {
		err = -EFAULT;
		goto errout;
	}
	// The records are read in place: a header whose length is no multiple of 4 moves the
	// blob up in its allocation so that they stay aligned.
	if (btf_data_size >= offsetof(struct btf_header, type_off)) {
		u32 hdr_len;
		memcpy(&hdr_len, (u8 *)btf->data + offsetof(struct btf_header, hdr_len), sizeof(hdr_len));
		// A length of 24 needs no shift. A length of 25 gives (4 - 1) & 3 = 3, and 3 + 25 = 28 is
		// a multiple of 4 again.
		u32 pad = (4 - (hdr_len & 3)) & 3;
		if (pad) {
			// memmove, because the old and the new place overlap.
			memmove((u8 *)btf->data + pad, btf->data, btf_data_size);
			btf->data = (u8 *)btf->data + pad;
			btf->data_pad = pad;
		}
	}
	env->phase = CHECK_META;
	err = btf_parse_hdr(env);
	if (err)
		goto errout;
	// Section offsets are relative to this point, which is set once the header has been accepted.
	btf->nohdr_data = (u8 *)btf->data + btf->hdr.hdr_len;
	err = btf_check_sec_info(env, btf_data_size);
	if (err)
		goto errout;
	// The strings come before the types, whose names are looked up in them.
	err = btf_parse_str_sec(env);
	if (err)
		goto errout;
	err = btf_parse_type_sec(env);
	if (err)
		goto errout;
	// A blob that passes is still refused when its log did not fit into the buffer.
	if (log->level && bpf_verifier_log_full(log)) {
		err = -ENOSPC;
		goto errout;
	}
	kvfree(env->visit_states);
	kfree(env);
	// The caller receives the first reference.
	refcount_set(&btf->refcnt, 1);
	return btf;

errout:
	// env was allocated zeroed, so visit_states is null when the parse failed before the type
	// pass, and kvfree accepts that.
	kvfree(env->visit_states);
	kfree(env);
	if (btf)
		btf_impl::btf_free(btf);
	return (struct btf *)ERR_PTR(err);
}

const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id)
{
	// Ids start at 1, so nr_types itself is a valid id. An unknown id gives null, whereas 0 gives
	// the void object; callers have to tell the two apart.
	if (type_id > btf->nr_types)
		return nullptr;
	if (!type_id)
		return &btf_void;
	return btf->types[type_id];
}

const char *btf_name_by_offset(const struct btf *btf, u32 offset)
{
	if (offset >= btf->hdr.str_len)
		return nullptr;
	return btf->strings + offset;
}

// Finds the sized type behind an id and its size. A pointer is its own answer and is not followed
// to its target. On success *type_id becomes the id of that type; on failure neither output is
// written, which btf_ref_chain_end relies on.
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size)
{
	u32 size_type_id = *type_id;
	const struct btf_type *size_type = btf_type_by_id(btf, size_type_id);
	if (btf_type_nosize_or_null(size_type))
		return nullptr;
	u32 size;
	if (btf_type_has_size(size_type)) {
		size = size_type->size;
	} else if (btf_type_is_array(size_type)) {
		size = btf->resolved_sizes[size_type_id];
	} else if (btf_type_is_ptr(size_type)) {
		size = sizeof(void *);
	} else {
		if (!btf_type_is_modifier(size_type) && !btf_type_is_var(size_type))
			return nullptr;
		// One step is enough because resolved_ids holds the end of the chain. For a modifier that
		// is not resolved yet it holds 0, so the result is void and null is returned.
		size_type_id = btf->resolved_ids[size_type_id];
		size_type = btf_type_by_id(btf, size_type_id);
		if (btf_type_nosize_or_null(size_type))
			return nullptr;
		if (btf_type_has_size(size_type))
			size = size_type->size;
		else if (btf_type_is_array(size_type))
			size = btf->resolved_sizes[size_type_id];
		else if (btf_type_is_ptr(size_type))
			size = sizeof(void *);
		else
			return nullptr;
	}
	*type_id = size_type_id;
	if (ret_size)
		*ret_size = size;
	return size_type;
}

bool btf_member_is_reg_int(const struct btf *btf, const struct btf_type *s, const struct btf_member *m,
			   u32 expected_offset, u32 expected_size)
{
	u32 id = m->type;
	const struct btf_type *t = btf_type_id_size(btf, &id, nullptr);
	if (!t || !btf_type_is_int(t))
		return false;
	u32 int_data = btf_type_int(t);
	u32 nr_bits = BTF_INT_BITS(int_data);
	if (btf_type_kflag(s)) {
		u32 bitfield_size = BTF_MEMBER_BITFIELD_SIZE(m->offset);
		u32 bit_offset = BTF_MEMBER_BIT_OFFSET(m->offset);
		// The kflag checks have already required a regular int, and a byte boundary when the
		// bitfield size is 0, so rounding changes nothing here.
		return !bitfield_size && bits_roundup_bytes(bit_offset) == expected_offset &&
		       bits_roundup_bytes(nr_bits) == expected_size;
	}
	// Without the flag an int may have a bit offset or an odd width, so both are tested before the
	// comparison in bytes.
	if (BTF_INT_OFFSET(int_data) || bits_per_byte_masked(m->offset) ||
	    bits_rounddown_bytes(m->offset) != expected_offset || bits_per_byte_masked(nr_bits) ||
	    bits_rounddown_bytes(nr_bits) != expected_size)
		return false;
	return true;
}

int btf_find_spin_lock(const struct btf *btf, const struct btf_type *t)
{
	if (btf_type_kind(t) != BTF_KIND_STRUCT)
		return -EINVAL;
	// Serves both as the mark for none found so far and as the answer for a struct without a lock.
	int off = -ENOENT;
	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		const struct btf_type *member_type = btf_type_by_id(btf, member->type);
		if (!member_type || btf_type_kind(member_type) != BTF_KIND_STRUCT)
			continue;
		if (member_type->size != sizeof(struct bpf_spin_lock))
			continue;
		const char *name = btf_name_by_offset(btf, member_type->name_off);
		if (!name || strcmp(name, "bpf_spin_lock"))
			continue;
		// A second lock makes the answer ambiguous, so it is an error and the first offset is not
		// returned.
		if (off != -ENOENT)
			return -E2BIG;
		u32 bit_off = btf_member_bit_offset(t, member);
		// The lock has to sit on a 4-byte boundary: bit 64 gives offset 8, and bit 40 is refused.
		if (bit_off % 32)
			return -EINVAL;
		off = (int)(bit_off / 8);
	}
	return off;
}

void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m)
{
	const struct btf_type *t = btf_type_by_id(btf, type_id);
	if (!t || btf_type_is_void(t)) {
		seq_puts(m, "<void>");
		return;
	}
	// type_id must come from this btf after a complete parse, since the printers follow
	// resolved_ids and resolved_sizes. obj has to hold a whole value of the type; its length is
	// not known here.
	btf_type_ops(t)->seq_show(btf, t, type_id, obj, 0, m, 0);
}

void btf_type_seq_show_percpu(const struct btf *btf, u32 type_id, void __percpu *pptr, struct seq_file *m)
{
	seq_puts(m, "{\n");
	int cpu;
	// Walks the possible CPUs and not just those online, so values left by a CPU that has gone
	// offline are printed too.
	for_each_possible_cpu(cpu) {
		seq_printf(m, "\tcpu%d: ", cpu);
		btf_type_seq_show(btf, type_id, per_cpu_ptr(pptr, cpu), m);
		seq_puts(m, "\n");
	}
	seq_puts(m, "}\n");
}
