#include "early-boot/sev/sev.h"

EARLY_KEPT_ACROSS_COPY uint64_t sev_status_word = 0;
EARLY_KEPT_ACROSS_COPY uint64_t cbit_mask = 0;
