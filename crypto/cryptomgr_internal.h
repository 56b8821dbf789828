/* The crypto manager's build request, for its name parser's tests and fuzz target. */
#ifndef CRYPTO_CRYPTOMGR_INTERNAL_H
#define CRYPTO_CRYPTOMGR_INTERNAL_H

#include <ombri/crypto/algapi.h>

struct crypto_larval;

struct cryptomgr_param_attr {
	struct rtattr attr;
	union {
		struct crypto_attr_alg alg;
		struct crypto_attr_u32 nu32;
	};
};
static_assert(sizeof(struct cryptomgr_param_attr) == 132);

struct cryptomgr_build_request {
	struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type_attr;
	struct cryptomgr_param_attr param_attrs[CRYPTO_MAX_ATTRS];
	char tmpl_name[CRYPTO_MAX_ALG_NAME];
	struct crypto_larval *larval;
};

struct cryptomgr_test_request {
	char driver_name[CRYPTO_MAX_ALG_NAME];
};

__BEGIN_DECLS
extern struct notifier_block cryptomgr_listener;
/* Splits name into the template name and its parameters in a zeroed record: 0, or -EINVAL
 * for a name that is no template over parameters. */
int cryptomgr_parse_name(const char *name, struct cryptomgr_build_request *param);
int cryptomgr_on_event(struct notifier_block *nb, unsigned long msg, void *data);
int cryptomgr_probe(void *data);
int cryptomgr_test(void *data);
__END_DECLS

#endif
