/* The records the test module's ombri_test_record_answer takes: a record that points at
 * another. Built with OMBRI_TEST_RECORD_CHANGED the inner record has one more field, as a
 * header changed between the builds of an exporter and an importer would have. */
#ifndef OMBRI_TEST_RECORD_H
#define OMBRI_TEST_RECORD_H

struct ombri_test_inner {
	int bias;
#ifdef OMBRI_TEST_RECORD_CHANGED
	int added;
#endif
};

struct ombri_test_record {
	int answer;
	const struct ombri_test_inner *inner;
};

#ifdef __cplusplus
extern "C" {
#endif
int ombri_test_record_answer(const struct ombri_test_record *r);
int ombri_test_fn(int x);
int ombri_test_ns_fn(int x);
#ifdef __cplusplus
}
#endif

#endif
