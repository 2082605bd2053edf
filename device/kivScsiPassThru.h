#pragma once
// SCSI generic pass-through shared by the drive queries: the status values every query returns and
// the judgement of one completed SG_IO request. The caller owns the drive's descriptor: it opens the
// generic node, hands the descriptor to any number of queries and closes it; nothing here opens,
// closes or keeps one.
#include <scsi/sg.h>
#include <stdint.h>

// Status values of the drive queries.
enum : int {
  KIV_SCSI_OK = 0,
  KIV_SCSI_IOCTL_FAILED = -2,       // the SG_IO call itself failed
  KIV_SCSI_COMMAND_FAILED = -3,     // check condition (other sense) or a driver, host or transport error
  KIV_SCSI_SHORT_REPLY = -4,        // fewer bytes arrived than the query needs
  KIV_SCSI_NO_MEMORY = -6,          // the caller's copy could not be allocated
  KIV_SCSI_ILLEGAL_REQUEST = -7,    // sense key 5: command, page or field not supported
  KIV_SCSI_ABORTED_COMMAND = -9,    // sense key 0Bh (an ATA command the drive aborted)
};

extern "C" {

// Judges a request after a successful SG_IO call (one that returned 0 or more). Sets *length to the
// bytes transferred (0 after ILLEGAL REQUEST and ABORTED COMMAND) and returns a status above. `name`
// appears only in the debug line written for a request that carries the driver's check indication.
int process_scsi_completion(sg_io_hdr_t* io, uint64_t* length, const char* name);

}  // extern "C"
