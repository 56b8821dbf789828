// The "asymmetric" key type: keys made by the registered data-format parsers, named by
// identifiers that link certificates, signers and trusted keys, and found by "id:" (the
// identifier's tail) and "ex:" (the whole identifier) criteria.
#define pr_fmt(fmt) "ASYM: " fmt
#include <ombri/bug.h>
#include <ombri/crypto/public_key.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hexdump.h>
#include <ombri/init.h>
#include <ombri/key-type.h>
#include <ombri/keyctl.h>
#include <ombri/keys/asymmetric-parser.h>
#include <ombri/keys/asymmetric-subtype.h>
#include <ombri/kstrtox.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/system_keyring.h>

#include "asymmetric_keys.h"

namespace {

// Turns raw key data into asymmetric keys, then finds, uses and destroys them. Preparsing walks a
// list of parsers, guarded by its own semaphore, until one accepts the data; the payload slots
// then carry a subtype, its key material and the identifiers. find_asymmetric_key writes an
// identifier as a hex criterion, and the match hooks turn that back into bytes to compare.
// Operations on a key pass through asym_usable_subtype to the subtype's hooks, so the cryptography
// itself is left to the subtype.
LIST_HEAD(asym_parser_list);
DECLARE_RWSEM(asym_parser_sem);

// The narrowing "ca_keys=id:" names: at most 10 bytes.
constexpr size_t asym_ca_id_max = 10;
// The identifier's bytes follow its struct in memory, so the storage adds room for them and takes
// the struct's alignment.
alignas(struct asymmetric_key_id) unsigned char asym_ca_id_storage[sizeof(struct asymmetric_key_id) + asym_ca_id_max];

} // namespace

// Null until a valid "ca_keys=id:" option has been parsed. It then points into static storage and
// must not be freed.
struct asymmetric_key_id *asym_ca_key_id;
bool asym_ca_builtin_only;

// Joins the two values without a separator, so 01 02 with 03 gives the same identifier as 01 with
// 02 03. The caller owns the result and releases it with kfree.
struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1,
						     const void *val_2, size_t len_2)
{
	struct asymmetric_key_id *kid =
		(struct asymmetric_key_id *)kmalloc(sizeof(*kid) + len_1 + len_2, GFP_KERNEL);
	if (!kid)
		return (struct asymmetric_key_id *)ERR_PTR(-ENOMEM);
	kid->len = (unsigned short)(len_1 + len_2);
	memcpy(kid->data, val_1, len_1);
	memcpy(kid->data + len_1, val_2, len_2);
	return kid;
}
EXPORT_SYMBOL_GPL(asymmetric_key_generate_id);

bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2)
{
	if (!kid1 || !kid2 || kid1->len != kid2->len)
		return false;
	return memcmp(kid1->data, kid2->data, kid1->len) == 0;
}
EXPORT_SYMBOL_GPL(asymmetric_key_id_same);

// kid2 is compared with the end of kid1: for 20 and 4 bytes, bytes 16 to 19 of kid1 are used. The
// arguments cannot be swapped, and the length test keeps the offset from going below zero.
bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2)
{
	if (!kid1 || !kid2 || kid1->len < kid2->len)
		return false;
	return memcmp(kid1->data + (kid1->len - kid2->len), kid2->data, kid2->len) == 0;
}
EXPORT_SYMBOL_GPL(asymmetric_key_id_partial);

bool asym_ids_match_either(const struct asymmetric_key_ids *kids, const struct asymmetric_key_id *match_id)
{
	if (!kids || !match_id)
		return false;
	for (void *id : kids->id)
		if (asymmetric_key_id_same((const struct asymmetric_key_id *)id, match_id))
			return true;
	return false;
}

// Searches by id_0, or by id_1 when id_0 is null; passing neither trips BUG_ON. With both given,
// the found key's second identifier must also equal id_1. On success the caller gets a reference
// to release with key_put.
struct key *find_asymmetric_key(struct key *keyring, const struct asymmetric_key_id *id_0,
				const struct asymmetric_key_id *id_1, bool partial)
{
	BUG_ON(!id_0 && !id_1);
	const struct asymmetric_key_id *lookup = id_0 ? id_0 : id_1;
	// Two hex digits for each byte, 3 characters of prefix and the terminator: a 20-byte
	// identifier needs 44.
	char *req = (char *)kmalloc(2 * (size_t)lookup->len + 4, GFP_KERNEL);
	if (!req)
		return (struct key *)ERR_PTR(-ENOMEM);
	memcpy(req, partial ? "id:" : "ex:", 3);
	*bin2hex(req + 3, lookup->data, lookup->len) = 0;

	key_ref_t ref = keyring_search(make_key_ref(keyring, true), &key_type_asymmetric, req, true);
	kfree(req);
	if (IS_ERR(ref)) {
		long err = PTR_ERR(ref);
		if (err == -EACCES || err == -ENOTDIR || err == -EAGAIN)
			err = -ENOKEY;
		return (struct key *)ERR_PTR(err);
	}
	struct key *key = key_ref_to_ptr(ref);
	if (id_0 && id_1) {
		const struct asymmetric_key_ids *kids = asymmetric_key_ids(key);
		// Only id_0 took part in the search, so the key found may still carry a different second
		// identifier. This check wants full equality even when partial is true.
		if (!kids || !asymmetric_key_id_same((const struct asymmetric_key_id *)kids->id[1], id_1)) {
			key_put(key);
			return (struct key *)ERR_PTR(-EKEYREJECTED);
		}
	}
	return key;
}
EXPORT_SYMBOL_GPL(find_asymmetric_key);

// Even-length hex of either case; a trailing odd digit is the caller's to refuse.
int asym_id_parse_hex(struct asymmetric_key_id *match_id, const char *id, size_t hexlen)
{
	match_id->len = (unsigned short)(hexlen / 2);
	return hex2bin(match_id->data, id, hexlen / 2) < 0 ? -EINVAL : 0;
}

struct asymmetric_key_id *asym_id_alloc_from_hex(const char *id)
{
	size_t asciihexlen = strlen(id);
	// An odd count has to be refused here, because asym_id_parse_hex halves the length and would
	// drop the last digit.
	if (asciihexlen == 0 || asciihexlen & 1)
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	struct asymmetric_key_id *match_id =
		(struct asymmetric_key_id *)kmalloc(sizeof(*match_id) + asciihexlen / 2, GFP_KERNEL);
	if (!match_id)
		return (struct asymmetric_key_id *)ERR_PTR(-ENOMEM);
	if (asym_id_parse_hex(match_id, id, asciihexlen) < 0) {
		kfree(match_id);
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	}
	return match_id;
}
EXPORT_SYMBOL_GPL(asym_id_alloc_from_hex);

namespace {

bool asym_match_id_exact(const struct key *key, const struct key_match_data *match_data)
{
	const struct asymmetric_key_ids *kids = asymmetric_key_ids(key);
	const struct asymmetric_key_id *match_id = (const struct asymmetric_key_id *)match_data->preparsed;
	if (!kids)
		return false;
	return asym_ids_match_either(kids, match_id);
}

bool asym_match_id_tail(const struct key *key, const struct key_match_data *match_data)
{
	const struct asymmetric_key_ids *kids = asymmetric_key_ids(key);
	const struct asymmetric_key_id *match_id = (const struct asymmetric_key_id *)match_data->preparsed;
	if (!kids)
		return false;
	for (void *id : kids->id)
		if (asymmetric_key_id_partial((const struct asymmetric_key_id *)id, match_id))
			return true;
	return false;
}

// A criterion with neither prefix returns 0 and leaves match_data untouched, so the search keeps
// whatever comparison its caller set up.
int asym_type_match_preparse(struct key_match_data *match_data)
{
	const char *spec = (const char *)match_data->raw_data;
	if (!spec || !*spec)
		return -EINVAL;
	bool (*cmp)(const struct key *, const struct key_match_data *);
	if (strncmp(spec, "ex:", 3) == 0)
		cmp = asym_match_id_exact;
	else if (strncmp(spec, "id:", 3) == 0)
		cmp = asym_match_id_tail;
	else
		return 0;
	struct asymmetric_key_id *match_id = asym_id_alloc_from_hex(spec + 3);
	if (IS_ERR(match_id))
		return (int)PTR_ERR(match_id);
	match_data->preparsed = match_id;
	match_data->cmp = cmp;
	// The match depends on identifiers in the payload and not on the description, so the search
	// has to go through the keys and run cmp on them.
	match_data->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
	return 0;
}

void asym_type_match_free(struct key_match_data *match_data) { kfree(match_data->preparsed); }

void asym_type_describe(const struct key *key, struct seq_file *m)
{
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype(key);
	const struct asymmetric_key_ids *kids = asymmetric_key_ids(key);
	seq_puts(m, key->description);
	if (!subtype)
		return;
	seq_puts(m, ": ");
	subtype->describe(key, m);
	if (kids && kids->id[1]) {
		const struct asymmetric_key_id *kid = (const struct asymmetric_key_id *)kids->id[1];
		// Shows at most the last 4 bytes: a 20-byte identifier prints bytes 16 to 19, and a 3-byte
		// one prints whole.
		size_t n = kid->len > 4 ? 4 : kid->len;
		seq_putc(m, ' ');
		for (size_t i = kid->len - n; i < kid->len; i++)
			seq_printf(m, "%02x", kid->data[i]);
	}
	seq_puts(m, " [");
	// Capabilities, of which no subtype has any to show yet.
	seq_putc(m, ']');
}

int asym_type_preparse(struct key_preparsed_payload *prep)
{
	if (prep->datalen == 0)
		return -EINVAL;
	// A parser returns -EBADMSG for data that is not in its format, and the loop moves on; success
	// or a different error ends it. With no parser registered this value is also the result.
	int ret = -EBADMSG;
	down_read(&asym_parser_sem);
	struct asymmetric_key_parser *parser;
	list_for_each_entry(parser, &asym_parser_list, link) {
		ret = parser->parse(prep);
		if (ret != -EBADMSG)
			break;
	}
	up_read(&asym_parser_sem);
	return ret;
}

void asym_free_kids(struct asymmetric_key_ids *kids)
{
	if (!kids)
		return;
	kfree(kids->id[0]);
	kfree(kids->id[1]);
	kfree(kids);
}

void asym_type_free_preparse(struct key_preparsed_payload *prep)
{
	struct asymmetric_key_subtype *subtype =
		(struct asymmetric_key_subtype *)prep->payload.data[asym_subtype];
	// Without a subtype there is no destroy hook to call, but identifiers and description are
	// still freed. The module reference goes last, since destroy is the subtype's own code.
	if (subtype) {
		subtype->destroy(prep->payload.data[asym_crypto], prep->payload.data[asym_auth]);
		module_put(subtype->owner);
	}
	asym_free_kids((struct asymmetric_key_ids *)prep->payload.data[asym_key_ids]);
	kfree(prep->description);
}

void asym_type_destroy(struct key *key)
{
	struct asymmetric_key_subtype *subtype = asymmetric_key_subtype(key);
	struct asymmetric_key_ids *kids = (struct asymmetric_key_ids *)key->payload.data[asym_key_ids];
	void *data = key->payload.data[asym_crypto];
	void *auth = key->payload.data[asym_auth];
	// The pointers are saved first and the slots then cleared, so the key no longer leads to
	// memory that is about to be freed.
	for (void *&slot : key->payload.data)
		slot = nullptr;
	if (subtype) {
		subtype->destroy(data, auth);
		module_put(subtype->owner);
	}
	asym_free_kids(kids);
}

// On success the restriction holds the key reference the caller passed in; on failure that
// reference stays with the caller, who must drop it.
struct key_restriction *asym_restriction_alloc(key_restrict_link_func_t check, struct key *key)
{
	struct key_restriction *keyres = (struct key_restriction *)kzalloc(sizeof(*keyres), GFP_KERNEL);
	if (!keyres)
		return (struct key_restriction *)ERR_PTR(-ENOMEM);
	keyres->check = check;
	keyres->key = key;
	keyres->keytype = &key_type_asymmetric;
	return keyres;
}

// The field before the next ':'; *next moves past it, or becomes null at the end.
char *asym_split(char **next)
{
	char *field = *next;
	char *colon = strchr(field, ':');
	if (colon) {
		*colon = 0;
		*next = colon + 1;
	} else {
		*next = nullptr;
	}
	return field;
}

// For "key_or_keyring:1234:chain" the splits give the method, then "1234" as key_text, and leave
// next at "chain". Without the third part next is null and the plain check is used; any other
// third part gives -EINVAL.
struct key_restriction *asym_type_lookup_restriction(const char *restriction)
{
	if (strcmp("builtin_trusted", restriction) == 0 ||
	    strcmp("builtin_and_secondary_trusted", restriction) == 0)
		return asym_restriction_alloc(restrict_link_by_builtin_trusted, nullptr);

	// asym_split writes terminators into the text, so it needs a copy it may change.
	char *parse_buf = kstrndup(restriction, 4096, GFP_KERNEL);
	if (!parse_buf)
		return (struct key_restriction *)ERR_PTR(-ENOMEM);
	struct key_restriction *ret = (struct key_restriction *)ERR_PTR(-EINVAL);
	char *next = parse_buf;
	char *restrict_method = asym_split(&next);
	if (strcmp(restrict_method, "key_or_keyring") == 0 && next) {
		char *key_text = asym_split(&next);
		key_restrict_link_func_t link_fn = restrict_link_by_key_or_keyring;
		bool bad = false;
		if (next) {
			if (strcmp(next, "chain") == 0)
				link_fn = restrict_link_by_key_or_keyring_chain;
			else
				bad = true;
		}
		int serial;
		if (!bad && kstrtos32(key_text, 0, &serial) == 0) {
			// With "chain", serial 0 gives a restriction that has no key of its own; in the other
			// cases the serial must resolve through key_lookup.
			if (link_fn == restrict_link_by_key_or_keyring_chain && serial == 0) {
				ret = asym_restriction_alloc(link_fn, nullptr);
			} else {
				struct key *key = key_lookup(serial);
				if (IS_ERR(key)) {
					ret = (struct key_restriction *)key;
				} else {
					ret = asym_restriction_alloc(link_fn, key);
					// No restriction exists to hold the reference from key_lookup, so it is
					// dropped here.
					if (IS_ERR(ret))
						key_put(key);
				}
			}
		}
	}
	kfree(parse_buf);
	return ret;
}

// The operations of the key service: only a usable asymmetric key reaches its subtype.
const struct asymmetric_key_subtype *asym_usable_subtype(const struct key *key)
{
	if (!key || key->type != &key_type_asymmetric)
		return nullptr;
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype(key);
	// asym_type_destroy empties this slot, so a key stripped of its material is turned away before
	// a subtype hook sees it.
	if (!subtype || !key->payload.data[asym_crypto])
		return nullptr;
	return subtype;
}

// Encrypt, decrypt and sign share this path, and params->op, set by the three wrappers below,
// tells the subtype which one is wanted. -EINVAL means the key is unusable, -ENOTSUPP that its
// subtype has no such hook.
int asym_type_eds_op(struct kernel_pkey_params *params, const void *in, void *out)
{
	const struct asymmetric_key_subtype *subtype = asym_usable_subtype(params->key);
	if (!subtype)
		return -EINVAL;
	if (!subtype->eds_op)
		return -ENOTSUPP;
	return subtype->eds_op(params, in, out);
}

int asym_type_verify(struct kernel_pkey_params *params, const void *in, const void *in2)
{
	// The record's digest size is 8 bits: a longer digest must not wrap into a shorter one.
	if (params->in_len > 255)
		return -EINVAL;
	// Borrows the caller's buffers without copying: in is the digest and in2 the signature. The
	// record lives on the stack, so it is valid only during this call.
	struct public_key_signature sig = {
		.auth_ids = {nullptr, nullptr},
		.s = (u8 *)in2,
		.s_size = params->in2_len,
		.digest = (u8 *)in,
		.digest_size = (u8)params->in_len,
		.pkey_algo = nullptr,
		.hash_algo = params->hash_algo,
		.encoding = params->encoding,
	};
	return verify_signature(params->key, &sig);
}

} // namespace

int query_asymmetric_key(const struct kernel_pkey_params *params, struct kernel_pkey_query *info)
{
	const struct asymmetric_key_subtype *subtype = asym_usable_subtype(params->key);
	if (!subtype)
		return -EINVAL;
	if (!subtype->query)
		return -ENOTSUPP;
	return subtype->query(params, info);
}
EXPORT_SYMBOL_GPL(query_asymmetric_key);

int encrypt_blob(struct kernel_pkey_params *params, const void *data, void *enc)
{
	params->op = kernel_pkey_encrypt;
	return asym_type_eds_op(params, data, enc);
}
EXPORT_SYMBOL_GPL(encrypt_blob);

int decrypt_blob(struct kernel_pkey_params *params, const void *enc, void *data)
{
	params->op = kernel_pkey_decrypt;
	return asym_type_eds_op(params, enc, data);
}
EXPORT_SYMBOL_GPL(decrypt_blob);

int create_signature(struct kernel_pkey_params *params, const void *data, void *enc)
{
	params->op = kernel_pkey_sign;
	return asym_type_eds_op(params, data, enc);
}
EXPORT_SYMBOL_GPL(create_signature);

int verify_signature(const struct key *key, const struct public_key_signature *sig)
{
	const struct asymmetric_key_subtype *subtype = asym_usable_subtype(key);
	if (!subtype)
		return -EINVAL;
	if (!subtype->verify_signature)
		return -ENOTSUPP;
	return subtype->verify_signature(key, sig);
}
EXPORT_SYMBOL_GPL(verify_signature);

struct key_type key_type_asymmetric = {
	.name = "asymmetric",
	.def_datalen = 0,
	.flags = 0,
	.vet_description = nullptr,
	.preparse = asym_type_preparse,
	.free_preparse = asym_type_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = nullptr,
	.match_preparse = asym_type_match_preparse,
	.match_free = asym_type_match_free,
	.revoke = nullptr,
	.destroy = asym_type_destroy,
	.describe = asym_type_describe,
	.read = nullptr,
	.request_key = nullptr,
	.lookup_restriction = asym_type_lookup_restriction,
	.asym_query = query_asymmetric_key,
	.asym_eds_op = asym_type_eds_op,
	.asym_verify_signature = asym_type_verify,
	.link = LIST_HEAD_INIT(key_type_asymmetric.link),
	.lock_class = nullptr,
};
EXPORT_SYMBOL_GPL(key_type_asymmetric);

// Parser names are unique; a duplicate gives -EEXIST and leaves the list as it was. The list uses
// the link inside the parser itself, so the parser must stay in memory until it is unregistered.
// Preparsing tries parsers in the order they were registered.
int register_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	struct asymmetric_key_parser *cursor;
	int ret = 0;
	down_write(&asym_parser_sem);
	list_for_each_entry(cursor, &asym_parser_list, link) {
		if (strcmp(cursor->name, parser->name) == 0) {
			pr_err("Asymmetric key parser '%s' already registered\n", parser->name);
			ret = -EEXIST;
			goto out;
		}
	}
	list_add_tail(&parser->link, &asym_parser_list);
	pr_notice("Asymmetric key parser '%s' registered\n", parser->name);
out:
	up_write(&asym_parser_sem);
	return ret;
}
EXPORT_SYMBOL_GPL(register_asymmetric_key_parser);

void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	// Preparsing holds this lock shared while it calls parsers, so the write lock waits until no
	// parse is running.
	down_write(&asym_parser_sem);
	list_del(&parser->link);
	up_write(&asym_parser_sem);
	pr_notice("Asymmetric key parser '%s' unregistered\n", parser->name);
}
EXPORT_SYMBOL_GPL(unregister_asymmetric_key_parser);

// Returns 1 on every path, which marks the boot option as handled. A value that is neither "id:"
// nor "builtin" is ignored without a message.
int asym_ca_keys_setup(char *str)
{
	if (!str)
		return 1;
	if (strncmp(str, "id:", 3) == 0) {
		// "id:1a2b3c4d" has 11 characters, so n is (11 - 3) / 2 = 4 bytes. The upper limit keeps
		// the parsed bytes inside the static storage.
		size_t n = (strlen(str) - 3) / 2;
		if (n == 0 || n > asym_ca_id_max) {
			pr_err("Missing or invalid ca_keys id\n");
			return 1;
		}
		struct asymmetric_key_id *id = (struct asymmetric_key_id *)asym_ca_id_storage;
		if (asym_id_parse_hex(id, str + 3, n * 2) < 0)
			pr_err("Unparsable ca_keys id hex string\n");
		else
			asym_ca_key_id = id;
	} else if (strcmp(str, "builtin") == 0) {
		asym_ca_builtin_only = true;
	}
	return 1;
}
__setup("ca_keys=", asym_ca_keys_setup);

int asym_type_init(void)
{
	return register_key_type(&key_type_asymmetric);
}
