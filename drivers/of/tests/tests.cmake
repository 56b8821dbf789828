# Device-tree core tests: fixtures compiled by dtc, one generated, and the tree QEMU's
# virt machine makes for itself.
set(of_fixture_dir ${CMAKE_BINARY_DIR}/of-fixtures)
set(of_src ${CMAKE_SOURCE_DIR}/drivers/of/tests)
file(MAKE_DIRECTORY ${of_fixture_dir})

# 65 children of "/reserved-memory": one more than the region table holds.
set(many_rsv "/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n\treserved-memory {\n\t\t#address-cells = <1>;\n\t\t#size-cells = <1>;\n\t\tranges;\n")
foreach(i RANGE 0 64)
  math(EXPR base "0x90000000 + ${i} * 0x1000" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND many_rsv "\t\tregion${i} { reg = <${base} 0x1000>; };\n")
endforeach()
string(APPEND many_rsv "\t};\n};\n")
file(WRITE ${of_fixture_dir}/many-reserved.dts.in "${many_rsv}")
configure_file(${of_fixture_dir}/many-reserved.dts.in ${of_fixture_dir}/many-reserved.dts COPYONLY)

set(of_dtbs)
foreach(name base fdt address phandle property irq platform of_sysfs)
  add_custom_command(OUTPUT ${of_fixture_dir}/${name}.dtb
    COMMAND dtc -q -I dts -O dtb -o ${of_fixture_dir}/${name}.dtb ${of_src}/${name}.dts
    DEPENDS ${of_src}/${name}.dts COMMENT "dtc ${name}.dts")
  list(APPEND of_dtbs ${of_fixture_dir}/${name}.dtb)
endforeach()
add_custom_command(OUTPUT ${of_fixture_dir}/many-reserved.dtb
  COMMAND dtc -q -I dts -O dtb -o ${of_fixture_dir}/many-reserved.dtb ${of_fixture_dir}/many-reserved.dts
  DEPENDS ${of_fixture_dir}/many-reserved.dts COMMENT "dtc many-reserved.dts")
list(APPEND of_dtbs ${of_fixture_dir}/many-reserved.dtb)

# The tree QEMU passes to the kernel, as the runner boots it.
add_custom_command(OUTPUT ${of_fixture_dir}/qemu-virt.dtb
  COMMAND qemu-system-aarch64 -M virt,gic-version=3,dumpdtb=${of_fixture_dir}/qemu-virt.dtb
    -cpu cortex-a76 -smp 4 -m 2G -nodefaults -nographic -display none
  COMMENT "Dumping the QEMU virt machine's device tree")
list(APPEND of_dtbs ${of_fixture_dir}/qemu-virt.dtb)

add_custom_target(of_fixtures DEPENDS ${of_dtbs})

foreach(t base fdt address phandle property irq platform of_sysfs)
  ombri_host_test(drivers/of/tests/${t}_test.cpp DEPENDS of_fixtures)
  list(APPEND OMBRI_CUSTOM_TESTS drivers/of/tests/${t}_test.cpp)
endforeach()

# Under QEMU: the runner, as the boot loader, places a 4 KiB initramfs and names it in
# "/chosen"; the test checks what the early scan and the unflattened tree make of it.
set(of_initrd ${of_fixture_dir}/initrd-4k.bin)
string(REPEAT "ombri-initrd-pad." 241 of_initrd_text)
file(WRITE ${of_initrd} "${of_initrd_text}abc")
ombri_qemu_test(NAME ktest.of ARGS --ktest of --smp 4 --initramfs ${of_initrd}
  --param ktest.initrd_start=0x4c000000 --param ktest.initrd_size=4100)
# The raw blob file in the image, made at the late level over the blob the runner booted.
ombri_qemu_test(NAME ktest.fdt_sysfs ARGS --ktest fdt_sysfs)
# The device-tree view against dtc: the suite prints /sys/firmware/devicetree/base and
# tools/dtview-check rebuilds it and compares dtc's reading of it with the booted blob.
foreach(el "" "--el2")
  if(el)
    set(view_name ktest.of_sysfs.el2)
  else()
    set(view_name ktest.of_sysfs)
  endif()
  add_test(NAME ${view_name} COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/dtview-check
    --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run -- --image ${OMBRI_IMAGE_DIR}/Image-test
    --log ${CMAKE_BINARY_DIR}/qemu-logs/${view_name}.log --ktest of_sysfs --smp 2 ${el})
  set_tests_properties(${view_name} PROPERTIES LABELS qemu TIMEOUT 120)
endforeach()

# Supplier links made from the tree when devices are added, and reserved regions attached
# to devices.
set(of_device_dtbs)
foreach(name devlink rmem-devices)
  add_custom_command(OUTPUT ${of_fixture_dir}/${name}.dtb
    COMMAND dtc -q -I dts -O dtb -o ${of_fixture_dir}/${name}.dtb ${of_src}/${name}.dts
    DEPENDS ${of_src}/${name}.dts COMMENT "dtc ${name}.dts")
  list(APPEND of_device_dtbs ${of_fixture_dir}/${name}.dtb)
endforeach()
add_custom_target(of_device_fixtures DEPENDS ${of_device_dtbs})
foreach(t devlink reserved_mem)
  ombri_host_test(drivers/of/tests/${t}_test.cpp DEPENDS of_device_fixtures)
  list(APPEND OMBRI_CUSTOM_TESTS drivers/of/tests/${t}_test.cpp)
endforeach()

# MSI domains found through "msi-parent" and request ids through "msi-map".
ombri_dtc_fixture(of_msi_fixtures drivers/of/tests/of_msi.dts)
ombri_host_test(drivers/of/tests/of_msi_test.cpp DEPENDS of_msi_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/of/tests/of_msi_test.cpp)

# MDIO buses, fixed links, interface modes and MAC addresses over an MDIO bus model.
ombri_dtc_fixture(mdio_fixtures drivers/of/tests/mdio.dts)
ombri_host_test(drivers/of/tests/of_mdio_test.cpp LIBS fdt DEPENDS mdio_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/of/tests/of_mdio_test.cpp)
