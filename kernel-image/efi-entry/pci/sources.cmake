# PCI: option ROMs as setup_data nodes, and the stop of bus-master DMA before leaving boot services.
list(APPEND efi_common_sources
  ${efi_dir}/pci/dma-stop.cpp
  ${efi_dir}/pci/option-roms.cpp
  ${efi_dir}/pci/pci-access.cpp
)
