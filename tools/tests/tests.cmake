# Export version values from the debugging information of small files compiled as the
# kernel's exporting files are (tools/symbol_versions.py).
add_test(NAME tools.symbol_versions COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/symbol_versions_test.py)
set_tests_properties(tools.symbol_versions PROPERTIES LABELS host)
