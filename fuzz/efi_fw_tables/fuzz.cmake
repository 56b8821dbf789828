ombri_fuzz_target(efi_fw_tables COVER drivers/firmware/efi/efi_tables.cpp drivers/firmware/efi/esrt.cpp)
