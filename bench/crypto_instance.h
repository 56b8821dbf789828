// A template instance built as the crypto manager builds it, for benchmarks that start the
// crypto API by hand: nobody listens for registrations there, so the registry passes it at
// once.
#pragma once

#include <ombri/crypto.h>
#include <ombri/slab.h>

#include "../crypto/cryptomgr_internal.h"
#include "../crypto/internal.h"

namespace bench_crypto {

inline int instantiate(const char *name, u32 type, u32 mask)
{
	auto *p = (struct cryptomgr_build_request *)kzalloc(sizeof(struct cryptomgr_build_request), GFP_KERNEL);
	int err = cryptomgr_parse_name(name, p);
	if (!err) {
		p->type_attr.attr.rta_len = sizeof(p->type_attr);
		p->type_attr.attr.rta_type = CRYPTOA_TYPE;
		p->type_attr.data.type = type;
		p->type_attr.data.mask = mask;
		p->tb[0] = &p->type_attr.attr;
		struct crypto_template *tmpl = crypto_lookup_template(p->tmpl_name);
		err = tmpl ? tmpl->create(tmpl, p->tb) : -ENOENT;
	}
	kfree(p);
	return err;
}

} // namespace bench_crypto
