/* The data formats an asymmetric key can be made from, tried in registration order. */
#ifndef OMBRI_KEYS_ASYMMETRIC_PARSER_H
#define OMBRI_KEYS_ASYMMETRIC_PARSER_H

#include <ombri/list.h>
#include <ombri/types.h>

struct key_preparsed_payload;
struct module;

struct asymmetric_key_parser {
	struct list_head link;
	struct module *owner;
	const char *name;
	/* -EBADMSG: the data is not in this parser's format. */
	int (*parse)(struct key_preparsed_payload *prep);
};

__BEGIN_DECLS
int register_asymmetric_key_parser(struct asymmetric_key_parser *parser);
void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser);
int x509_parser_init(void);
__END_DECLS

#endif
