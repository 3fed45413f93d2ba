// KPI measurements of the trusted application, appended as tab-separated
// rows to a report under "/data/zel/diag_logs" while "vendor.zel.kpi.enable"
// is non-zero. Only the HAL worker calls these; their state has no lock.
#pragma once

#include <stdint.h>

#include "zel_tee.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_KPI_PROPERTY "vendor.zel.kpi.enable"
#define ZEL_KPI_DIR "/data/zel/diag_logs"
#define ZEL_KPI_BLOB_MAX 5802
#define ZEL_KPI_RECORD_SIZE 116
#define ZEL_KPI_MAX_RECORDS 50

int32_t zel_tee_kpi_ctrl(zel_tee_t* tee, uint32_t command, uint32_t* length, uint8_t* data);
int32_t zel_tee_kpi_start_sequence(zel_tee_t* tee, int first);
int32_t zel_tee_kpi_next_sequence(zel_tee_t* tee);
int32_t _zel_tee_kpi_start(zel_tee_t* tee);
int32_t zel_tee_kpi_start(zel_tee_t* tee);
int32_t zel_tee_kpi_stop_sequence(zel_tee_t* tee);
int32_t zel_tee_kpi_stop(zel_tee_t* tee);
// records: count records of 116 bytes each.
void kpi_print_all_results(const uint8_t* records, int count, int sequence);

#ifdef __cplusplus
}
#endif
