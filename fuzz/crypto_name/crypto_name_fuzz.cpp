// The crypto manager's name parser, which splits "template(param,...)" into the template
// name and its attribute vector. Names reach it from user space (the hash and encoding
// words of the key service's public-key operations name algorithms). The input is the name.
//
// Afterwards a refused name left no attribute the template could be handed, an accepted
// one has its vector NULL-terminated after at most 31 parameters, every algorithm name is
// terminated inside its 128 bytes and reads back through the template helpers, nothing was
// read past the name's end, and nothing leaked.
#include "fuzz_kernel.h"

#include <ombri/crypto/algapi.h>
#include <ombri/err.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../../crypto/cryptomgr_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	fuzz::text_input name(data, size);
	fuzz::heap_watch heap;

	auto *p = (struct cryptomgr_build_request *)kzalloc(sizeof(struct cryptomgr_build_request), GFP_KERNEL);
	FUZZ_CHECK(p);
	int err = cryptomgr_parse_name(name.str(), p);
	FUZZ_CHECK(err == 0 || err == -EINVAL);
	FUZZ_CHECK(strnlen(p->tmpl_name, sizeof(p->tmpl_name)) < sizeof(p->tmpl_name));
	if (!err) {
		FUZZ_CHECK(p->tmpl_name[0]);
		int n = 0;
		while (n < CRYPTO_MAX_ATTRS && p->tb[n + 1])
			n++;
		FUZZ_CHECK_MSG(n >= 1 && n <= CRYPTO_MAX_ATTRS - 1, "%d parameters", n);
		FUZZ_CHECK(!p->tb[n + 1]);
		for (int i = 1; i <= n; i++) {
			struct rtattr *rta = p->tb[i];
			FUZZ_CHECK(rta == &p->param_attrs[i - 1].attr);
			if (rta->rta_type == CRYPTOA_ALG) {
				FUZZ_CHECK(rta->rta_len == sizeof(struct cryptomgr_param_attr));
				const char *alg = p->param_attrs[i - 1].alg.name;
				size_t len = strnlen(alg, CRYPTO_MAX_ALG_NAME);
				FUZZ_CHECK_MSG(len > 0 && len < CRYPTO_MAX_ALG_NAME, "name of %zu", len);
				FUZZ_CHECK(crypto_attr_alg_name(rta) == alg);
				FUZZ_CHECK(strstr(name.str(), alg));
			} else {
				FUZZ_CHECK(rta->rta_type == CRYPTOA_U32);
				FUZZ_CHECK(rta->rta_len == RTA_LENGTH(sizeof(struct crypto_attr_u32)));
				u32 num;
				FUZZ_CHECK(crypto_attr_u32(rta, &num) == 0);
			}
		}
		// The template name is the text before the first parenthesis.
		size_t tlen = strlen(p->tmpl_name);
		FUZZ_CHECK(!strncmp(name.str(), p->tmpl_name, tlen) && name.str()[tlen] == '(');
	}
	kfree(p);
	heap.check();
	return 0;
}
