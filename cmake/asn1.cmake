# The BER decoder's programs: every grammar (*.asn1) beside the parser that reads it is
# compiled by tools/asn1_compiler.py into <name>.asn1.h in OMBRI_ASN1_GENERATED. Grammars in
# tests/ folders give the program alone; the others also declare their parser's actions.
set(OMBRI_ASN1_GENERATED ${CMAKE_BINARY_DIR}/asn1)
file(MAKE_DIRECTORY ${OMBRI_ASN1_GENERATED})
file(GLOB_RECURSE asn1_grammars CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/crypto/*.asn1 ${CMAKE_SOURCE_DIR}/lib/*.asn1 ${CMAKE_SOURCE_DIR}/certs/*.asn1)
set(asn1_headers)
foreach(g ${asn1_grammars})
  get_filename_component(stem ${g} NAME_WE)
  set(out ${OMBRI_ASN1_GENERATED}/${stem}.asn1.h)
  set(mode)
  if(g MATCHES "/tests/")
    set(mode --machine-only)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/asn1_compiler.py ${mode} ${g} ${out}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/${g} ${CMAKE_SOURCE_DIR}/tools/asn1_compiler.py
    COMMENT "Compiling the grammar ${g}")
  list(APPEND asn1_headers ${out})
endforeach()
add_custom_target(asn1_grammars DEPENDS ${asn1_headers})
