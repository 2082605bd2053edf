#pragma once
// Drive queries over the SCSI generic pass-through: each asks one SAS drive (a SCSI command) or one
// SATA drive (an ATA command in ATA PASS-THROUGH(16)) one question on the descriptor the caller
// opened, and turns the reply into a value. None opens, closes or keeps the descriptor.
//
// Statuses are those of kivScsiPassThru.h (0, -2 call failed, -3, -4 short reply, -6, -7, -9).
// Queries that read a value answer -1 (255 for the SAS wear, 0 for is_unit_ssd and the SAS
// parsers, false for the ATA parsers) for a reply that fails its content test: a foreign page, or a
// field that lies outside what arrived, outside the page's own length or outside its parameter.
// Buffers returned come from malloc/calloc and are released by the caller with free.
#include "kivScsiPassThru.h"

extern "C" {

// ---- SAS drives (SCSI commands) ----

// Most recent temperature of the informational-exceptions log page (0-254 degrees C), -1, or a status.
int get_unit_temp(int fd);
// Additional sense code and qualifier of the latest informational exception (0: none), -1, or a status.
int get_sas_health(int fd);
// Copy of the temperature log page (page length + 4 bytes), or NULL.
char* get_sas_temp(int fd);
// Current temperature (parameter 0000h) and reference temperature (parameter 0001h) of a copy from
// get_sas_temp; 0 when the page does not hold the parameter.
int sas_parse_current(const char* page);
int sas_parse_mcot(const char* page);
// Percentage used endurance indicator of the solid state media log page (0-255), 255, or a status.
int get_sas_ssd_wear(int fd);
// Accumulated power-on hours of the background scan results log page, -1, or a status.
int get_sas_pwron(int fd);
// Copy of the standard INQUIRY data (its first byte 4 + 4 bytes) with a NUL after it, or NULL.
char* get_identify_info(int fd);
// Last logical block address (READ CAPACITY(10), then (16) when it does not fit 32 bits), or 0.
uint64_t get_disk_capacity(int fd);
// Number of defect descriptors of READ DEFECT DATA(10); `flags` is CDB byte 2 (list request flags
// and defect list format). 0 when none or unknown.
uint64_t get_defect_data_size(int fd, unsigned char flags);
// Medium rotation rate of the rigid disk drive geometry mode page, -1, or a status.
int get_unit_speed(int fd);
// 1 when the informational exceptions control mode page is there with exception reporting enabled
// (DEXCPT clear), 0 otherwise; -1 when the call fails, or a status.
int is_unit_smart(int fd);
// 1 for a non-rotating medium (block device characteristics VPD page), 0 otherwise, -1, or a status.
int is_unit_ssd(int fd);
// Medium rotation rate of the block device characteristics VPD page (0 not reported, 1 non-rotating,
// else rpm), -1, or a status.
int get_scsi_disk_medium_rotation_rate(int fd);
// Protocol identifier of the protocol-specific port mode page (0-15, 6 for SAS), -1, or a status.
int get_scsi_transport_protocol(int fd);

// ---- SATA drives (ATA commands) ----

// One page of the Device Statistics log (READ LOG EXT of log 04h): 0 and a copy of the bytes that
// arrived in *buffer with their count in *length, or a status (*buffer NULL).
int get_sata_log(int fd, int page, char** buffer, unsigned long* length);
int get_sata_statlog(int fd, char** buffer, unsigned long* length);    // page 01h, general
int get_sata_ssdlog(int fd, char*& buffer, unsigned long& length);     // page 07h, solid state
int get_sata_temp(int fd, char** buffer, unsigned long* length);       // page 05h, temperature
// Current temperature and specified maximum operating temperature of a temperature statistics page
// copy: true and *temperature set when the statistic is there, false (untouched) otherwise.
bool sata_parse_current(const char* page, unsigned long length, int* temperature);
bool sata_parse_mcot(const char* page, unsigned long length, int* temperature);
// Percentage used endurance indicator (0-255), 0 for a page of 8 bytes or fewer, or a status.
int get_sata_ssd_wear(int fd);
// Power-on hours into *hours (-1 when not read); a status.
int get_sata_pwron(int fd, int* hours);
// Error log index of the extended comprehensive SMART error log (0: no error logged), -1, or a status.
int get_sata_health(int fd);
// The 8 characters of the IDENTIFY DEVICE firmware revision (blanks kept), or NULL.
char* get_sata_DiskRev(int fd);
// Copy of the 512-byte SMART log 0Eh, or NULL.
char* get_sata_sct_stat(int fd);
// IDENTIFY DEVICE into the caller's buffer of *length bytes (zero-filled first); *length receives
// the bytes that arrived (0 after -7/-9, unchanged after -2). Returns a status.
int get_ata_identify_device_info(int fd, void* buffer, unsigned long* length);

}  // extern "C"
