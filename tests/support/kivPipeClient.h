#pragma once
// A client of the request pipe written in the test itself, for packets kivCli would never send: it
// writes one raw request packet and reads the reply from this process's own reply pipe.
#include <cstdint>
#include <string>

#include "kivMsgInfra.h"

namespace kivtest {

// Sends `request` (clientPID is set to this process) and waits up to timeoutMs for the reply packet.
// False when the request could not be written or no whole reply came.
bool exchangePacket(_KIV_MESSAGE_PACKET request, _KIV_MESSAGE_PACKET* reply, int timeoutMs = 5000);

// A request of `code` carrying `text`; the reply status, or -1 when no reply came.
long sendRawRequest(uint16_t code, const std::string& text, int timeoutMs = 5000);

}  // namespace kivtest
