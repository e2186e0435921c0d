// Host builds have no exception entries: these stand in for the assembly stubs so that the gates
// the boot IDT writes can be checked against their addresses. Nothing ever calls them.
#include "early-boot/exceptions/exceptions.h"

void nmi_entry_stub() {}
void page_fault_entry_stub() {}
void vc_stage1_entry_stub() {}
void vc_stage2_entry_stub() {}
