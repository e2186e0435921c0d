/*
 * Looks up a fixed table of symbol names in the linked ELF file and stores each value in the
 * struct field paired with the name. The lookup is all or nothing: the first name without a symbol
 * ends it with an error that quotes the name, so a caller that receives the struct can use every
 * field without testing it.
 */
#include "image-symbols.h"

namespace kimage_build {

uki::Result<ImageSymbols> find_image_symbols(const elf::File &image) {
  ImageSymbols s{};
  struct Wanted {
    const char *name;
    uint64_t ImageSymbols::*field;
  };
  // A new field in ImageSymbols needs a row here as well. Without one it keeps the zero from the
  // initialisation above, and no error is reported.
  static constexpr Wanted kWanted[] = {
      {"_head", &ImageSymbols::head},
      {"startup_entry32", &ImageSymbols::startup_entry32},
      {"startup_entry64", &ImageSymbols::startup_entry64},
      {"kernel_payload", &ImageSymbols::payload},
      {"kernel_payload_end", &ImageSymbols::payload_end},
      {"efi_image_entry", &ImageSymbols::efi_image_entry},
      {"mixed_pe_entry32", &ImageSymbols::mixed_pe_entry32},
      {"efi_handover_entry32", &ImageSymbols::efi_handover_entry32},
      {"efi_handover_entry64", &ImageSymbols::efi_handover_entry64},
      {"kernel_info", &ImageSymbols::kernel_info},
      {"payload_size", &ImageSymbols::payload_size},
      {"unpacked_size", &ImageSymbols::unpacked_size},
      {"kernel_memory_size", &ImageSymbols::kernel_memory_size},
      {"kernel_text_bytes", &ImageSymbols::kernel_text_bytes},
      {"version_banner", &ImageSymbols::version_banner},
      {"version_banner_end", &ImageSymbols::version_banner_end},
      {"_etext", &ImageSymbols::text_end},
      {"_data", &ImageSymbols::data},
      {"_edata", &ImageSymbols::data_end},
      {"_bss", &ImageSymbols::bss},
      {"_ebss", &ImageSymbols::bss_end},
      {"page_table_area", &ImageSymbols::page_tables},
      {"image_end", &ImageSymbols::image_end},
      {"_end", &ImageSymbols::end},
      {"startup_relocated", &ImageSymbols::startup_relocated},
      {"boot_stack_top", &ImageSymbols::boot_stack_top},
  };
  for (const Wanted &w : kWanted) {
    auto value = image.symbol_value(w.name);
    if (!value) return uki::Error{std::string("the image defines no symbol '") + w.name + "'"};
    // The pointer to member selects the field, so one loop serves the whole table.
    s.*w.field = *value;
  }
  return s;
}

}  // namespace kimage_build
